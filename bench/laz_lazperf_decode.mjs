// Decode throughput of the npm laz-perf WASM decoder on one LAZ file: every
// point through LASZip.getPoint, best of RUNS passes.
// Usage: NODE_PATH=tools/node/node_modules node laz_lazperf_decode.mjs FILE [RUNS]
// Prints "points seconds points_per_s".
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf');

const [file, runsArg] = process.argv.slice(2);
const runs = Number(runsArg ?? 1);
const laz = fs.readFileSync(file);
const lazPerf = await createLazPerf();
const filePtr = lazPerf._malloc(laz.byteLength);
lazPerf.HEAPU8.set(laz, filePtr);
let best = Infinity;
let count = 0;
let sum = 0;
for (let run = 0; run < runs; run++) {
  const start = performance.now();
  const reader = new lazPerf.LASZip();
  reader.open(filePtr, laz.byteLength);
  count = reader.getCount();
  const pointPtr = lazPerf._malloc(reader.getPointLength());
  for (let i = 0; i < count; i++) {
    reader.getPoint(pointPtr);
    sum += lazPerf.HEAPU8[pointPtr];
  }
  lazPerf._free(pointPtr);
  reader.delete();
  best = Math.min(best, (performance.now() - start) / 1000);
}
lazPerf._free(filePtr);
if (sum < 0) console.error(sum);
console.log(`${count} ${best.toFixed(4)} ${Math.round(count / best)}`);
