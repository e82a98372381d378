// Reads a COPC file through the file server with the npm `copc` package, which
// fetches by byte ranges, and compares every node's points with a read of the
// same file straight from disk.
//
// Usage: node copc_reader_check.mjs TOOL FILE
//   TOOL is tvx_file_server_tool; it serves FILE and prints its URL.

import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

// NODE_PATH names the checks' node_modules; only require() honours it.
const { Copc } = createRequire(import.meta.url)('copc');

const [tool, file] = process.argv.slice(2);
const bytes = readFileSync(file);

const server = spawn(tool, ['serve', '--max-seconds', '120', file], {
  stdio: ['pipe', 'pipe', 'inherit'],
});
const url = await new Promise((resolve, reject) => {
  server.on('error', reject);
  server.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  createInterface({ input: server.stdout }).once('line', resolve);
});

try {
  assert.match(url, /^http:\/\/127\.0\.0\.1:[1-9][0-9]{0,4}\/[a-z]{24}$/);

  // The reader's first request asks for 64 KiB; a smaller file answers with all of it.
  const first = await fetch(url, { headers: { Range: 'bytes=0-65535' } });
  assert.equal(first.status, 206);
  assert.equal(first.headers.get('content-range'), `bytes 0-${bytes.length - 1}/${bytes.length}`);
  assert.equal(first.headers.get('content-length'), String(bytes.length));
  assert.equal(first.headers.get('access-control-allow-origin'), '*');
  assert.deepEqual(Buffer.from(await first.arrayBuffer()), bytes);

  const local = async (begin, end) => new Uint8Array(bytes.subarray(begin, end));
  const remote = await Copc.create(url);
  const reference = await Copc.create(local);
  assert.deepEqual(remote.header, reference.header);
  assert.deepEqual(remote.info, reference.info);

  const { nodes } = await Copc.loadHierarchyPage(url, remote.info.rootHierarchyPage);
  const { nodes: referenceNodes } = await Copc.loadHierarchyPage(
    local,
    reference.info.rootHierarchyPage,
  );
  assert.deepEqual(Object.keys(nodes).sort(), Object.keys(referenceNodes).sort());

  let points = 0;
  for (const [key, node] of Object.entries(nodes)) {
    if (!node || node.pointCount === 0) continue;
    const view = await Copc.loadPointDataView(url, remote, node);
    const referenceView = await Copc.loadPointDataView(local, reference, referenceNodes[key]);
    assert.equal(view.pointCount, node.pointCount);
    const names = ['X', 'Y', 'Z', 'Intensity', 'Classification', 'GpsTime'];
    const get = names.map((n) => view.getter(n));
    const want = names.map((n) => referenceView.getter(n));
    for (let i = 0; i < view.pointCount; ++i) {
      for (let d = 0; d < names.length; ++d) {
        assert.equal(get[d](i), want[d](i), `${key} point ${i} ${names[d]}`);
      }
    }
    points += view.pointCount;
  }
  assert.equal(points, remote.header.pointCount);
  console.log(`read ${points} points in ${Object.keys(nodes).length} nodes through ${url}`);
} finally {
  server.stdin.end();
}
