// Converts every LAS and LAZ fixture of point formats 1, 3, 6, 7 and 8 with
// `tervanolix invoke convert_file`, then checks each output independently:
//  - the copc npm package walks its hierarchy, decodes every node to its
//    announced count with every point inside its node's cube, and the node
//    counts add up to the header's count;
//  - laz-perf decodes the output's records and they form the same multiset as
//    the input's records (decoded by laz-perf for LAZ, read raw for LAS), after
//    the mapping of formats 1 and 3 to 6 and 7.
// Damaged or empty fixtures must fail with their known error instead.
// Usage: node convert_fixtures_check.mjs TERVANOLIX FIXTURES_DIR OUT_DIR
import { createRequire } from 'module'
import { execFileSync } from 'child_process'
import fs from 'fs'
import path from 'path'

const require = createRequire(import.meta.url)
const { Copc } = require('copc')
const { createLazPerf } = require('laz-perf')

const [tervanolix, fixtures, outDir] = process.argv.slice(2)
fs.mkdirSync(outDir, { recursive: true })
const lazperf = await createLazPerf()

// Inputs laz-perf cannot decode (no chunk table where it looks, or the
// unchunked compressor 1), with the LAS file holding the same records.
const references = {
  'laz-pointwise/1.2-with-color-chunk100-tableptr-at-end.laz': 'laz-pointwise/1.2-with-color.las',
  'laz-pointwise/simple-laszip-compressor-version-1.2r0.laz': 'laz-pointwise/1.2-with-color.las',
}

// Inputs that cannot convert, with the reason they give.
const expectedFailures = {
  'las/no-points.las': 'File contains no points',
  // The header counts 1065 points, the file holds none, or one record less.
  'las/1.2-no-points.las': 'Failed to read input point 1 of 1065: the file ends after 0 point records',
  'las/1.2-with-color-clipped.las': 'Failed to read input point 1065 of 1065: the file ends after 1064 point records',
  // The header counts one VLR more than the file holds.
  'las/bad_vlr_count.las': 'Failed to open input file: failed to fill whole buffer',
}

let failures = 0
function fail(file, message) {
  console.error(`FAIL ${file}: ${message}`)
  failures++
}

function header(buf) {
  const minor = buf.readUInt8(25)
  const formatByte = buf.readUInt8(104)
  const h = {
    minor,
    format: formatByte & 0x3f,
    compressed: (formatByte & 0xc0) !== 0,
    offset: buf.readUInt32LE(96),
    length: buf.readUInt16LE(105),
    count: buf.readUInt32LE(107),
    scale: [0, 1, 2].map((i) => buf.readDoubleLE(131 + 8 * i)),
    translate: [0, 1, 2].map((i) => buf.readDoubleLE(155 + 8 * i)),
  }
  if (minor >= 4 && h.count === 0) h.count = Number(buf.readBigUInt64LE(247))
  return h
}

// Raw records of a file: laz-perf for LAZ, the bytes themselves for LAS.
function records(file) {
  const data = fs.readFileSync(file)
  const h = header(data)
  if (!h.compressed) {
    const out = []
    // A file cut short holds fewer records than its header counts.
    const present = Math.min(h.count, Math.floor((data.length - h.offset) / h.length))
    for (let i = 0; i < present; ++i) {
      const start = h.offset + i * h.length
      out.push(data.subarray(start, start + h.length))
    }
    return { h, records: out }
  }
  const filePtr = lazperf._malloc(data.length)
  lazperf.HEAPU8.set(data, filePtr)
  const reader = new lazperf.LASZip()
  const out = []
  try {
    reader.open(filePtr, data.length)
    const length = reader.getPointLength()
    const pointPtr = lazperf._malloc(length)
    for (let i = 0; i < reader.getCount(); ++i) {
      reader.getPoint(pointPtr)
      out.push(Buffer.from(lazperf.HEAPU8.subarray(pointPtr, pointPtr + length)))
    }
    lazperf._free(pointPtr)
  } finally {
    reader.delete()
    lazperf._free(filePtr)
  }
  return { h, records: out }
}

const baseLength = { 1: 28, 3: 34, 6: 30, 7: 36, 8: 38 }

// One record as a text of its fields in the extended formats' terms.
function canonical(rec, h) {
  const world = [0, 1, 2].map((a) => rec.readInt32LE(4 * a) * h.scale[a] + h.translate[a])
  // Coordinates are compared on a 1e-9 grid: both files hold them on their own scale grid.
  const f = world.map((v) => v.toFixed(9))
  const intensity = rec.readUInt16LE(12)
  let ret, nret, cls, synthetic, key, withheld, overlap, channel, dir, edge, angle, user, psid, gps
  let colour = ''
  let nir = ''
  if (h.format < 6) {
    const b = rec.readUInt8(14)
    ret = b & 7
    nret = (b >> 3) & 7
    dir = (b >> 6) & 1
    edge = (b >> 7) & 1
    const c = rec.readUInt8(15)
    cls = c & 31
    synthetic = (c >> 5) & 1
    key = (c >> 6) & 1
    withheld = (c >> 7) & 1
    overlap = 0
    channel = 0
    angle = rec.readInt8(16) // whole degrees
    user = rec.readUInt8(17)
    psid = rec.readUInt16LE(18)
    gps = rec.readDoubleLE(20)
    if (h.format === 3) colour = [28, 30, 32].map((o) => rec.readUInt16LE(o)).join('/')
  } else {
    const b = rec.readUInt8(14)
    ret = b & 15
    nret = b >> 4
    const c = rec.readUInt8(15)
    synthetic = c & 1
    key = (c >> 1) & 1
    withheld = (c >> 2) & 1
    overlap = (c >> 3) & 1
    channel = (c >> 4) & 3
    dir = (c >> 6) & 1
    edge = (c >> 7) & 1
    cls = rec.readUInt8(16)
    user = rec.readUInt8(17)
    // 0.006 degree steps; legacy inputs only know whole degrees.
    angle = h.legacyAngle ? Math.round(rec.readInt16LE(18) * 0.006) : rec.readInt16LE(18)
    psid = rec.readUInt16LE(20)
    gps = rec.readDoubleLE(22)
    if (h.format >= 7) colour = [30, 32, 34].map((o) => rec.readUInt16LE(o)).join('/')
    if (h.format === 8) nir = rec.readUInt16LE(36)
  }
  const extra = rec.subarray(baseLength[h.format]).toString('hex')
  return [f, intensity, ret, nret, cls, synthetic, key, withheld, overlap, channel, dir, edge,
    angle, user, psid, Number.isNaN(gps) ? 'NaN' : gps, colour, nir, extra].join(' ')
}

function multiset(list, h) {
  const m = new Map()
  for (const r of list) {
    const k = canonical(r, h)
    m.set(k, (m.get(k) || 0) + 1)
  }
  return m
}

// The copc package refuses Extra Bytes VLRs with the deprecated array types
// (11 to 30) or with 64-bit limits beyond 2^53, which some inputs carry and
// the output forwards unchanged. Such a
// file is checked as a copy whose Extra Bytes VLR is renamed (same size).
function withoutExtraBytesVlr(file) {
  const data = Buffer.from(fs.readFileSync(file))
  const h = header(data)
  let at = data.readUInt16LE(94)
  const vlrCount = data.readUInt32LE(100)
  for (let i = 0; i < vlrCount && at + 54 <= h.offset; ++i) {
    const user = data.subarray(at + 2, at + 18).toString('latin1').replace(/\0+$/, '')
    const id = data.readUInt16LE(at + 18)
    if (user === 'LASF_Spec' && id === 4) data.writeUInt16LE(65000, at + 18)
    at += 54 + data.readUInt16LE(at + 20)
  }
  const copy = file + '.no-eb.laz'
  fs.writeFileSync(copy, data)
  return copy
}

async function checkCopc(file) {
  let copc
  try {
    copc = await Copc.create(file)
  } catch (e) {
    if (!/extra-bytes/.test(e.stack || '')) throw e
    console.log(`note ${path.basename(file)}: ${e.message}; checked without its Extra Bytes VLR`)
    file = withoutExtraBytesVlr(file)
    copc = await Copc.create(file)
  }
  const [cx0, cy0, cz0, cx1] = copc.info.cube
  const side = cx1 - cx0
  const nodes = {}
  const pending = [copc.info.rootHierarchyPage]
  while (pending.length) {
    const page = await Copc.loadHierarchyPage(file, pending.pop())
    Object.assign(nodes, page.nodes)
    pending.push(...Object.values(page.pages))
  }
  let total = 0
  for (const [key, node] of Object.entries(nodes)) {
    if (!node || node.pointCount === 0) continue
    const [d, x, y, z] = key.split('-').map(Number)
    const step = side / 2 ** d
    const lo = [cx0 + x * step, cy0 + y * step, cz0 + z * step]
    const view = await Copc.loadPointDataView(file, copc, node)
    if (view.pointCount !== node.pointCount) return `node ${key}: ${view.pointCount} of ${node.pointCount} decoded`
    const get = ['X', 'Y', 'Z'].map(view.getter)
    for (let i = 0; i < view.pointCount; ++i) {
      for (let a = 0; a < 3; ++a) {
        const v = get[a](i)
        // Stored coordinates sit on the scale grid: half a step of rounding.
        const slack = copc.header.scale[a] / 2
        if (v < lo[a] - slack || v > lo[a] + step + slack) return `node ${key}: point ${i} outside its cube`
      }
    }
    total += view.pointCount
  }
  if (total !== copc.header.pointCount) return `nodes hold ${total} points, header ${copc.header.pointCount}`
  return null
}

const inputs = []
for (const dir of ['las', 'laz-pointwise', 'laz-layered', 'crs']) {
  for (const name of fs.readdirSync(path.join(fixtures, dir)).sort()) {
    if (!/\.la[sz]$/.test(name)) continue
    const rel = `${dir}/${name}`
    const h = header(fs.readFileSync(path.join(fixtures, rel)))
    if ([1, 3, 6, 7, 8].includes(h.format)) inputs.push(rel)
  }
}

let converted = 0
for (const rel of inputs) {
  const input = path.join(fixtures, rel)
  const output = path.join(outDir, rel.replace('/', '__') + '.copc.laz')
  let lines
  try {
    const args = JSON.stringify({ inputPath: input, outputPath: output })
    lines = execFileSync(tervanolix, ['invoke', 'convert_file', args], { encoding: 'utf8' })
  } catch (e) {
    lines = e.stdout
  }
  const answer = JSON.parse(lines.trim().split('\n').pop())
  if (rel in expectedFailures) {
    if (answer.error !== expectedFailures[rel]) fail(rel, `expected "${expectedFailures[rel]}", got ${JSON.stringify(answer)}`)
    continue
  }
  if (answer.result !== output) {
    fail(rel, `conversion answered ${JSON.stringify(answer)}`)
    continue
  }
  let problem
  try {
    problem = await checkCopc(output)
  } catch (e) {
    problem = String(e.message || e).slice(0, 300)
  }
  if (problem) {
    fail(rel, `copc check: ${problem}`)
    continue
  }
  let src, dst
  try {
    src = records(rel in references ? path.join(fixtures, references[rel]) : input)
    dst = records(output)
  } catch (e) {
    fail(rel, `decoding: ${String(e.message || e).slice(0, 300)}`)
    continue
  }
  const expectedFormat = { 1: 6, 3: 7 }[src.h.format] ?? src.h.format
  if (dst.h.format !== expectedFormat) {
    fail(rel, `output format ${dst.h.format}, expected ${expectedFormat}`)
    continue
  }
  dst.h.legacyAngle = src.h.format < 6
  if (src.records.length !== dst.records.length) {
    fail(rel, `${src.records.length} input points, ${dst.records.length} output points`)
    continue
  }
  const a = multiset(src.records, src.h)
  const b = multiset(dst.records, dst.h)
  let diff = null
  for (const [k, n] of a) {
    if (b.get(k) !== n) {
      diff = `input record ${k} x${n}, output x${b.get(k) || 0}`
      break
    }
  }
  if (diff) {
    fail(rel, diff)
    continue
  }
  converted++
  console.log(`ok ${rel}: ${src.records.length} points`)
}
console.log(`${converted} fixtures converted and matched, ${Object.keys(expectedFailures).length} refused as expected`)
if (failures) {
  console.error(`${failures} failures`)
  process.exit(1)
}
