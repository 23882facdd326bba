'use strict';

// XXH3-64 with seed 0 (the checksum of the snapshot file, docs/format.md), written from the
// algorithm's description in plain JavaScript, so that the snapshot tests check the file's
// checksums without the addon's own xxHash and without any command of the system.

const M64 = (1n << 64n) - 1n;
const u64 = (x) => x & M64;

const PRIME32_1 = 0x9E3779B1n;
const PRIME32_2 = 0x85EBCA77n;
const PRIME32_3 = 0xC2B2AE3Dn;
const PRIME64_1 = 0x9E3779B185EBCA87n;
const PRIME64_2 = 0xC2B2AE3D27D4EB4Fn;
const PRIME64_3 = 0x165667B19E3779F9n;
const PRIME64_4 = 0x85EBCA77C2B2AE63n;
const PRIME64_5 = 0x27D4EB2F165667C5n;
const PRIME_MX1 = 0x165667919E3779F9n;
const PRIME_MX2 = 0x9FB21C651E98DF25n;

// The default secret, 192 bytes.
const SECRET = Buffer.from(
  'b8fe6c3923a44bbe7c01812cf721ad1cded46de9839097db7240a4a4b7b3671f' +
  'cb79e64eccc0e578825ad07dccff7221b8084674f743248ee03590e6813a264c' +
  '3c2852bb91c300cb88d0658b1b532ea371644897a20df94e3819ef46a9deacd8' +
  'a8fa763fe39c343ff9dcbbc7c70b4f1d8a51e04bcdb45931c89f7ec9d9787364' +
  'eac5ac8334d3ebc3c581a0fffa1363eb170ddd51b7f0da49d316552629d4689e' +
  '2b16be587d47a1fc8ff8b8d17ad031ce45cb3a8f95160428afd7fbcabb4b407e', 'hex');

const r64 = (b, i) => b.readBigUInt64LE(i);
const r32 = (b, i) => BigInt(b.readUInt32LE(i));
const rotl64 = (x, r) => u64((x << BigInt(r)) | (x >> BigInt(64 - r)));
const swap64 = (x) => {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(x);
  return b.readBigUInt64BE(0);
};
const fold64 = (a, b) => {
  const p = a * b;
  return u64(p) ^ (p >> 64n);
};

function xxh64Avalanche(h) {
  h ^= h >> 33n;
  h = u64(h * PRIME64_2);
  h ^= h >> 29n;
  h = u64(h * PRIME64_3);
  return h ^ (h >> 32n);
}

function avalanche(h) {
  h ^= h >> 37n;
  h = u64(h * PRIME_MX1);
  return h ^ (h >> 32n);
}

function rrmxmx(h, len) {
  h ^= rotl64(h, 49) ^ rotl64(h, 24);
  h = u64(h * PRIME_MX2);
  h ^= u64((h >> 35n) + BigInt(len));
  h = u64(h * PRIME_MX2);
  return h ^ (h >> 28n);
}

const mix16 = (b, i, s) => fold64(r64(b, i) ^ r64(SECRET, s), r64(b, i + 8) ^ r64(SECRET, s + 8));

function short(b) {
  const len = b.length;
  if (len === 0) return xxh64Avalanche(r64(SECRET, 56) ^ r64(SECRET, 64));
  if (len <= 3) {
    const combined = (BigInt(b[0]) << 16n) | (BigInt(b[len >> 1]) << 24n) | BigInt(b[len - 1]) | (BigInt(len) << 8n);
    return xxh64Avalanche(combined ^ (r32(SECRET, 0) ^ r32(SECRET, 4)));
  }
  if (len <= 8) {
    const input = u64(r32(b, len - 4) + (r32(b, 0) << 32n));
    return rrmxmx(input ^ (r64(SECRET, 8) ^ r64(SECRET, 16)), len);
  }
  const lo = r64(b, 0) ^ (r64(SECRET, 24) ^ r64(SECRET, 32));
  const hi = r64(b, len - 8) ^ (r64(SECRET, 40) ^ r64(SECRET, 48));
  return avalanche(u64(BigInt(len) + swap64(lo) + hi + fold64(lo, hi)));
}

function upTo128(b) {
  const len = b.length;
  let acc = u64(BigInt(len) * PRIME64_1);
  if (len > 32) {
    if (len > 64) {
      if (len > 96) acc += mix16(b, 48, 96) + mix16(b, len - 64, 112);
      acc += mix16(b, 32, 64) + mix16(b, len - 48, 80);
    }
    acc += mix16(b, 16, 32) + mix16(b, len - 32, 48);
  }
  acc += mix16(b, 0, 0) + mix16(b, len - 16, 16);
  return avalanche(u64(acc));
}

function upTo240(b) {
  const len = b.length;
  let acc = u64(BigInt(len) * PRIME64_1);
  for (let i = 0; i < 8; i++) acc += mix16(b, 16 * i, 16 * i);
  let end = mix16(b, len - 16, 136 - 17);
  acc = avalanche(u64(acc));
  const rounds = Math.floor(len / 16);
  for (let i = 8; i < rounds; i++) end += mix16(b, 16 * i, 16 * (i - 8) + 3);
  return avalanche(u64(acc + end));
}

function long(b) {
  const len = b.length;
  const acc = [PRIME32_3, PRIME64_1, PRIME64_2, PRIME64_3, PRIME64_4, PRIME32_2, PRIME64_5, PRIME32_1];
  const stripe = (at, s) => {
    for (let i = 0; i < 8; i++) {
      const value = r64(b, at + 8 * i);
      const key = value ^ r64(SECRET, s + 8 * i);
      acc[i ^ 1] = u64(acc[i ^ 1] + value);
      acc[i] = u64(acc[i] + (key & 0xFFFFFFFFn) * (key >> 32n));
    }
  };
  const scramble = () => {
    for (let i = 0; i < 8; i++) {
      let a = acc[i];
      a ^= a >> 47n;
      a ^= r64(SECRET, 192 - 64 + 8 * i);
      acc[i] = u64(a * PRIME32_1);
    }
  };
  const perBlock = (192 - 64) / 8;
  const blockLength = 64 * perBlock;
  const blocks = Math.floor((len - 1) / blockLength);
  for (let n = 0; n < blocks; n++) {
    for (let s = 0; s < perBlock; s++) stripe(n * blockLength + 64 * s, 8 * s);
    scramble();
  }
  const stripes = Math.floor((len - 1 - blockLength * blocks) / 64);
  for (let s = 0; s < stripes; s++) stripe(blocks * blockLength + 64 * s, 8 * s);
  stripe(len - 64, 192 - 64 - 7);
  let result = u64(BigInt(len) * PRIME64_1);
  for (let i = 0; i < 4; i++) result += fold64(acc[2 * i] ^ r64(SECRET, 11 + 16 * i), acc[2 * i + 1] ^ r64(SECRET, 11 + 16 * i + 8));
  return avalanche(u64(result));
}

// XXH3-64 of bytes (a Buffer or Uint8Array) as 16 hex digits.
function xxh3(bytes) {
  const b = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const len = b.length;
  const h = len <= 16 ? short(b) : len <= 128 ? upTo128(b) : len <= 240 ? upTo240(b) : long(b);
  return h.toString(16).padStart(16, '0');
}

module.exports = { xxh3 };
