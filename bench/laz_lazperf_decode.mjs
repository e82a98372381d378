// Decode throughput of the npm laz-perf WASM decoder on one LAZ file: every
// point through LASZip.getPoint, best of RUNS passes.
// Usage: NODE_PATH=tools/node/node_modules node laz_lazperf_decode.mjs FILE [RUNS|hash]
// Prints "points seconds points_per_s", or with `hash` (untimed)
// "points fnv1a32" of all records, to compare with laz_throughput's.
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf');

const [file, runsArg] = process.argv.slice(2);
const hashOnly = runsArg === 'hash';
const runs = hashOnly ? 1 : Number(runsArg ?? 1);
const laz = fs.readFileSync(file);
const lazPerf = await createLazPerf();
const filePtr = lazPerf._malloc(laz.byteLength);
lazPerf.HEAPU8.set(laz, filePtr);
let best = Infinity;
let count = 0;
let sum = 0;
let hash = 2166136261;
for (let run = 0; run < runs; run++) {
  const start = performance.now();
  const reader = new lazPerf.LASZip();
  reader.open(filePtr, laz.byteLength);
  count = reader.getCount();
  const length = reader.getPointLength();
  const pointPtr = lazPerf._malloc(length);
  for (let i = 0; i < count; i++) {
    reader.getPoint(pointPtr);
    if (hashOnly) {
      const heap = lazPerf.HEAPU8;
      for (let b = pointPtr; b < pointPtr + length; b++) hash = Math.imul(hash ^ heap[b], 16777619) >>> 0;
    } else {
      sum += lazPerf.HEAPU8[pointPtr];
    }
  }
  lazPerf._free(pointPtr);
  reader.delete();
  best = Math.min(best, (performance.now() - start) / 1000);
}
lazPerf._free(filePtr);
if (sum < 0) console.error(sum);
if (hashOnly) {
  console.log(`${count} ${hash.toString(16).padStart(8, '0')}`);
} else {
  console.log(`${count} ${best.toFixed(4)} ${Math.round(count / best)}`);
}
