// A loopback npm registry for tests: serves the packuments and tarballs found in a directory.
//
//   node fake-npm-registry.mjs DIR
//
// DIR/<name>.json (or DIR/@scope/<name>.json) is a packument in which "{{BASE}}" stands for the
// registry's own address and "{{INTEGRITY:f}}" / "{{SHASUM:f}}" for the digests of tarball f;
// DIR/tarballs/<file> are the tarballs. A file DIR/hang lists package names (one a line) whose
// packument requests are accepted and never answered. Prints "LISTENING <port>" once ready; every request is appended to DIR/requests.log.
import { createServer } from 'node:http';
import { appendFileSync, existsSync, readFileSync } from 'node:fs';
import { join, normalize } from 'node:path';
import { createHash } from 'node:crypto';

const dir = process.argv[2];
if (!dir) {
  console.error('usage: fake-npm-registry.mjs DIR');
  process.exit(2);
}

function hanging() {
  const file = join(dir, 'hang');
  return existsSync(file) ? readFileSync(file, 'utf8').split('\n').map((s) => s.trim()).filter(Boolean) : [];
}

const server = createServer((req, res) => {
  appendFileSync(join(dir, 'requests.log'), `${req.method} ${req.url}\n`);
  const url = new URL(req.url, 'http://localhost');
  const path = decodeURIComponent(url.pathname).replace(/^\/+/, '');
  if (path.startsWith('tarballs/')) {
    const file = normalize(join(dir, path));
    if (!file.startsWith(join(dir, 'tarballs')) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream' }).end(readFileSync(file));
    return;
  }
  if (hanging().includes(path)) return; // never answered
  const file = normalize(join(dir, `${path}.json`));
  if (!file.startsWith(normalize(dir)) || !existsSync(file)) {
    res.writeHead(404, { 'content-type': 'application/json' }).end('{"error":"Not found"}');
    return;
  }
  const base = `http://127.0.0.1:${server.address().port}`;
  const digest = (algo, f, enc) => createHash(algo).update(readFileSync(join(dir, 'tarballs', f))).digest(enc);
  const body = readFileSync(file, 'utf8')
    .replaceAll('{{BASE}}', base)
    .replace(/\{\{INTEGRITY:([^}]+)\}\}/g, (_, f) => `sha512-${digest('sha512', f, 'base64')}`)
    .replace(/\{\{SHASUM:([^}]+)\}\}/g, (_, f) => digest('sha1', f, 'hex'));
  res.writeHead(200, { 'content-type': 'application/json' }).end(body);
});

server.listen(0, '127.0.0.1', () => {
  console.log(`LISTENING ${server.address().port}`);
});
process.on('SIGTERM', () => process.exit(0));
