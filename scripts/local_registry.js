#!/usr/bin/env node
'use strict';

// A package registry on the loopback address for the install check (scripts/check-install.js):
// it serves the packages of the tarballs in one folder, by the npm registry's protocol (a
// package's document at /<name>, its tarballs under /-/), which npm, pnpm and yarn all speak, and
// answers 404 for every other name. Prints "listening <port>" once it serves.
//
//   node scripts/local_registry.js <folder of .tgz files>

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const folder = path.resolve(process.argv[2]);
const packages = new Map(); // name -> { versions, tarballs }

for (const file of fs.readdirSync(folder).filter((f) => f.endsWith('.tgz'))) {
  const tarball = path.join(folder, file);
  const listed = spawnSync('tar', ['xzOf', tarball, 'package/package.json'], { encoding: 'utf8', maxBuffer: 16 << 20 });
  if (listed.status !== 0) throw new Error(`${file}: no package/package.json`);
  const manifest = JSON.parse(listed.stdout);
  const bytes = fs.readFileSync(tarball);
  const entry = packages.get(manifest.name) || { versions: {}, tarballs: new Map() };
  entry.tarballs.set(file, bytes);
  entry.versions[manifest.version] = {
    ...manifest,
    _id: `${manifest.name}@${manifest.version}`,
    published: fs.statSync(tarball).mtime.toISOString(),
    dist: {
      tarball: null, // filled per request with the address asked for
      file,
      shasum: crypto.createHash('sha1').update(bytes).digest('hex'),
      integrity: `sha512-${crypto.createHash('sha512').update(bytes).digest('base64')}`,
    },
  };
  packages.set(manifest.name, entry);
}

const server = http.createServer((req, res) => {
  const url = decodeURIComponent(req.url.split('?')[0]).replace(/^\/+/, '');
  const base = `http://${req.headers.host}`;
  const tarballAt = url.indexOf('/-/');
  if (tarballAt > 0) {
    const entry = packages.get(url.slice(0, tarballAt));
    const bytes = entry && entry.tarballs.get(url.slice(tarballAt + 3));
    if (bytes) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': bytes.length });
      res.end(bytes);
      return;
    }
  }
  const entry = packages.get(url);
  if (!entry || req.method !== 'GET') {
    res.writeHead(404, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'not_found' }));
    return;
  }
  const versions = Object.fromEntries(Object.entries(entry.versions).map(([v, { published, ...m }]) => [v, {
    ...m, dist: { shasum: m.dist.shasum, integrity: m.dist.integrity, tarball: `${base}/${url}/-/${m.dist.file}` },
  }]));
  const latest = Object.keys(versions).sort().pop();
  const time = Object.fromEntries(Object.values(entry.versions).map((m) => [m.version, m.published]));
  const body = JSON.stringify({ name: url, 'dist-tags': { latest }, versions, time: { created: time[latest], modified: time[latest], ...time } });
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) });
  res.end(body);
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
