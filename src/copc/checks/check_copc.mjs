// Independent check of COPC files with the copc npm package: header and info load,
// every hierarchy page is walked, every node decodes to its announced number of
// points, every point lies in its node's cube, node counts add up to the header
// count, every node with points is reached from the root through its ancestors'
// entries (as readers that walk the tree find them), and the header bounds and
// the info's GPS range match the points.
// Usage: node check_copc.mjs FILE...   (exit status 1 on the first failed file)
import { createRequire } from 'module'

const require = createRequire(import.meta.url)
const { Copc } = require('copc')

function fail(file, message) {
  console.error(`${file}: ${message}`)
  process.exit(1)
}

async function check(file) {
  const copc = await Copc.create(file)
  const { header, info } = copc
  if (header.majorVersion !== 1 || header.minorVersion !== 4) fail(file, 'not LAS 1.4')
  const [cx0, cy0, cz0, cx1] = info.cube
  const side = cx1 - cx0

  const nodes = {}
  const pending = [info.rootHierarchyPage]
  const seenPages = new Set()
  while (pending.length) {
    const page = pending.pop()
    if (seenPages.has(page.pageOffset)) fail(file, `page ${page.pageOffset} read twice`)
    seenPages.add(page.pageOffset)
    const h = await Copc.loadHierarchyPage(file, page)
    for (const [key, node] of Object.entries(h.nodes)) {
      if (nodes[key]) fail(file, `node ${key} twice`)
      nodes[key] = node
    }
    pending.push(...Object.values(h.pages))
  }

  // Walked from the root, child by child: what a reader that descends the tree
  // finds. A node whose parent has no entry is lost to it.
  let reached = 0
  const walk = ['0-0-0-0']
  while (walk.length) {
    const key = walk.pop()
    const node = nodes[key]
    if (!node) continue
    reached += node.pointCount
    const [d, x, y, z] = key.split('-').map(Number)
    for (let i = 0; i < 8; ++i) {
      walk.push(`${d + 1}-${2 * x + (i & 1)}-${2 * y + ((i >> 1) & 1)}-${2 * z + ((i >> 2) & 1)}`)
    }
  }
  for (const [key, node] of Object.entries(nodes)) {
    if (node.pointCount === 0) continue
    const [d, x, y, z] = key.split('-').map(Number)
    if (d > 0 && !nodes[`${d - 1}-${x >> 1}-${y >> 1}-${z >> 1}`]) fail(file, `node ${key} has no parent entry`)
  }
  if (reached !== header.pointCount) fail(file, `the root reaches ${reached} points, header ${header.pointCount}`)

  let total = 0
  const min = [Infinity, Infinity, Infinity]
  const max = [-Infinity, -Infinity, -Infinity]
  let gpsMin = Infinity
  let gpsMax = -Infinity
  const halfStep = header.scale.map((s) => s / 2)
  for (const [key, node] of Object.entries(nodes)) {
    if (node.pointCount === 0) continue
    const [d, x, y, z] = key.split('-').map(Number)
    const step = side / 2 ** d
    const lo = [cx0 + x * step, cy0 + y * step, cz0 + z * step]
    const hi = [cx0 + (x + 1) * step, cy0 + (y + 1) * step, cz0 + (z + 1) * step]
    const view = await Copc.loadPointDataView(file, copc, node)
    if (view.pointCount !== node.pointCount) {
      fail(file, `node ${key}: ${view.pointCount} points decoded, ${node.pointCount} announced`)
    }
    const get = ['X', 'Y', 'Z', 'GpsTime'].map(view.getter)
    for (let i = 0; i < view.pointCount; ++i) {
      const p = get.map((g) => g(i))
      for (let a = 0; a < 3; ++a) {
        // Coordinates are stored on the scale grid: allow half a step of rounding.
        if (p[a] < lo[a] - halfStep[a] || p[a] > hi[a] + halfStep[a]) {
          fail(file, `node ${key}: point ${i} axis ${a} = ${p[a]} outside [${lo[a]}, ${hi[a]}]`)
        }
        min[a] = Math.min(min[a], p[a])
        max[a] = Math.max(max[a], p[a])
      }
      gpsMin = Math.min(gpsMin, p[3])
      gpsMax = Math.max(gpsMax, p[3])
    }
    total += view.pointCount
  }
  if (total !== header.pointCount) fail(file, `nodes hold ${total} points, header ${header.pointCount}`)
  // The header tells the points as stored; validators compare the two, so
  // half a step off (a flat axis widened in the header) is a fault.
  const tolerance = header.scale.map((s) => s * 1e-6)
  for (let a = 0; a < 3; ++a) {
    if (Math.abs(header.min[a] - min[a]) > tolerance[a] || Math.abs(header.max[a] - max[a]) > tolerance[a]) {
      fail(file, `header bounds axis ${a} [${header.min[a]}, ${header.max[a]}] vs points [${min[a]}, ${max[a]}]`)
    }
  }
  if (info.gpsTimeRange[0] !== gpsMin || info.gpsTimeRange[1] !== gpsMax) {
    fail(file, `GPS range ${info.gpsTimeRange} vs points [${gpsMin}, ${gpsMax}]`)
  }
  console.log(`${file}: ${Object.keys(nodes).length} nodes, ${total} points OK`)
}

const files = process.argv.slice(2)
if (!files.length) fail('check_copc', 'no files given')
for (const f of files) await check(f)
