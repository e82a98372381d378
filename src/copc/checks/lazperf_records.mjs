// Decodes every point of a LAZ or COPC file with laz-perf, in file order, and
// writes the raw point records back to back to the output path.
// Usage: node lazperf_records.mjs INPUT OUTPUT
import { createRequire } from 'module'
import fs from 'fs'

const require = createRequire(import.meta.url)
const { createLazPerf } = require('laz-perf')

const [input, output] = process.argv.slice(2)
const data = fs.readFileSync(input)
const lazperf = await createLazPerf()
const filePtr = lazperf._malloc(data.length)
lazperf.HEAPU8.set(data, filePtr)
const reader = new lazperf.LASZip()
reader.open(filePtr, data.length)
const count = reader.getCount()
const length = reader.getPointLength()
const pointPtr = lazperf._malloc(length)
const out = Buffer.alloc(count * length)
for (let i = 0; i < count; ++i) {
  reader.getPoint(pointPtr)
  out.set(lazperf.HEAPU8.subarray(pointPtr, pointPtr + length), i * length)
}
fs.writeFileSync(output, out)
reader.delete()
lazperf._free(pointPtr)
lazperf._free(filePtr)
console.log(`${count} records of ${length} bytes`)
