// Outside check of our layered encoder: laz-perf (the WASM build) decodes the
// LAZ files written by tvx_laz_layered_sample_writer back to the records of
// their uncompressed sources. Usage: node layered_lazperf_check.mjs SAMPLE_DIR FIXTURES_DIR
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { createLazPerf } = require('laz-perf');

const [sampleDir, fixturesDir] = process.argv.slice(2);
const samples = {
  'rand6-chunk5000.laz': 'laz-layered/rand6-las14.las',
  'rand7-eb2-chunk3000.laz': 'laz-layered/rand7-eb2-las14.las',
  'rand8-eb2-chunk2500.laz': 'laz-layered/rand8-eb2-las14.las',
  'test1_4-chunk333.laz': 'laz-layered/test1_4.las',
};

function lasRecords(buf) {
  const dv = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
  const offset = dv.getUint32(96, true);
  const length = dv.getUint16(105, true);
  const count = Number(dv.getBigUint64(247, true));
  return { length, count, bytes: buf.subarray(offset, offset + count * length) };
}

const lazPerf = await createLazPerf();
let failures = 0;
for (const [name, reference] of Object.entries(samples)) {
  const laz = fs.readFileSync(path.join(sampleDir, name));
  const ref = lasRecords(fs.readFileSync(path.join(fixturesDir, reference)));
  const filePtr = lazPerf._malloc(laz.byteLength);
  lazPerf.HEAPU8.set(laz, filePtr);
  const reader = new lazPerf.LASZip();
  let mismatch = -1;
  try {
    reader.open(filePtr, laz.byteLength);
    const count = reader.getCount();
    const length = reader.getPointLength();
    if (count !== ref.count || length !== ref.length) {
      console.error(`${name}: ${count} points of ${length} bytes, expected ${ref.count} of ${ref.length}`);
      failures++;
      continue;
    }
    const pointPtr = lazPerf._malloc(length);
    for (let i = 0; i < count && mismatch < 0; i++) {
      reader.getPoint(pointPtr);
      const got = lazPerf.HEAPU8.subarray(pointPtr, pointPtr + length);
      const want = ref.bytes.subarray(i * length, (i + 1) * length);
      if (Buffer.compare(Buffer.from(got), Buffer.from(want)) !== 0) mismatch = i;
    }
    lazPerf._free(pointPtr);
  } finally {
    reader.delete();
    lazPerf._free(filePtr);
  }
  if (mismatch >= 0) {
    console.error(`${name}: record ${mismatch} differs from ${reference}`);
    failures++;
  } else {
    console.log(`${name}: ${ref.count} records identical to ${reference}`);
  }
}
process.exit(failures ? 1 : 0);
