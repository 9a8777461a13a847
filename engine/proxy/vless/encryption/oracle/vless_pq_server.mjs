// Test oracle: the server side of the VLESS "mlkem768x25519plus"
// encryption, written on the audited @noble packages (ML-KEM-768 from
// @noble/post-quantum, X25519 from @noble/curves, BLAKE3 from
// @noble/hashes) and node's own AES-256-GCM, ChaCha20-Poly1305 and
// AES-256-CTR, apart from the C++ it tests. Each connection's handshake is
// answered, its records are opened and the bytes inside go to a TCP target
// (v2ray's VLESS inbound, or an echo); what the target sends goes back in
// records of at most 8192 bytes.
//
//   node vless_pq_server.mjs <node_modules folder> <listener>...
//   listener: name=<n>,kind=x25519|mlkem768,appearance=native|xorpub|random,target=<port>[,jump=1]
//
// Each listener takes a fresh key and a port of the kernel's choice, and
// prints "ready <name> <port> <public key, URL-safe Base64 without
// padding>". The AEAD is the client's: the first sealed length opens under
// AES-256-GCM or ChaCha20-Poly1305. With jump=1 both record counters move to
// 2^96 - 4 after the handshake: the third record of each direction is the
// last under its first key.
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, ...listenerTexts] = process.argv.slice(2);
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const { ml_kem768 } = await load('@noble/post-quantum/ml-kem.js');
const { x25519 } = await load('@noble/curves/ed25519.js');
const { blake3 } = await load('@noble/hashes/blake3.js');

const MAX_RECORD_PLAIN = 8192;
const VLESS = Buffer.from('VLESS');
const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
const be16 = (n) => Buffer.from([n >> 8, n & 0xff]);
const derive = (context, material) => Buffer.from(blake3(material, { context: Uint8Array.from(context) }));

class Aead {
  constructor(name, key) {
    this.name = name;
    this.key = key;
  }
  seal(nonce, aad, plain) {
    const c = crypto.createCipheriv(this.name, this.key, nonce, { authTagLength: 16 });
    c.setAAD(aad);
    return cat(c.update(plain), c.final(), c.getAuthTag());
  }
  // null when the tag does not verify
  open(nonce, aad, sealed) {
    if (sealed.length < 16) return null;
    const d = crypto.createDecipheriv(this.name, this.key, nonce, { authTagLength: 16 });
    d.setAAD(aad);
    d.setAuthTag(sealed.subarray(sealed.length - 16));
    try {
      return cat(d.update(sealed.subarray(0, sealed.length - 16)), d.final());
    } catch {
      return null;
    }
  }
}

// The 12-byte big-endian counter; next() adds one and answers it.
class Counter {
  constructor() {
    this.value = Buffer.alloc(12);
  }
  next() {
    for (let i = 11; i >= 0; --i) {
      this.value[i] = (this.value[i] + 1) & 0xff;
      if (this.value[i] !== 0) break;
    }
    return Buffer.from(this.value);
  }
  atMax() {
    return this.value.every((b) => b === 0xff);
  }
}
const MAX_NONCE = Buffer.alloc(12, 0xff);
const JUMP_NONCE = cat(Buffer.alloc(11, 0xff), [0xfc]);
const nonce = (n) => {
  const b = Buffer.alloc(12);
  b.writeUInt32BE(n, 8);
  return b;
};

class Mask {
  constructor(material, iv) {
    this.ctr = crypto.createCipheriv('aes-256-ctr', derive(VLESS, material), iv);
  }
  apply(bytes) {
    return this.ctr.update(bytes);
  }
}

// Reads a socket as exact pieces.
class Reader {
  constructor(socket) {
    this.buffer = Buffer.alloc(0);
    this.ended = false;
    this.wake = null;
    socket.on('data', (chunk) => {
      this.buffer = cat(this.buffer, chunk);
      this.poke();
    });
    socket.on('end', () => {
      this.ended = true;
      this.poke();
    });
    socket.on('error', () => {
      this.ended = true;
      this.poke();
    });
  }
  poke() {
    const wake = this.wake;
    this.wake = null;
    if (wake) wake();
  }
  // n bytes; null at a clean end before any of them; an error inside them.
  async exactly(n) {
    while (this.buffer.length < n && !this.ended) await new Promise((resolve) => (this.wake = resolve));
    if (this.buffer.length < n) {
      if (this.buffer.length === 0) return null;
      throw new Error(`end of stream inside ${n} bytes`);
    }
    const out = this.buffer.subarray(0, n);
    this.buffer = this.buffer.subarray(n);
    return out;
  }
  async need(n) {
    const got = await this.exactly(n);
    if (got === null) throw new Error('end of stream in the handshake');
    return got;
  }
}

// One direction of the records.
class Records {
  constructor(aeadName, context, united, mask, start) {
    this.aeadName = aeadName;
    this.aead = new Aead(aeadName, derive(context, united));
    this.united = united;
    this.counter = new Counter();
    this.counter.value = Buffer.from(start);
    this.mask = mask;
  }
  rekeyIfDue(header, body) {
    if (!this.counter.atMax()) return;
    this.aead = new Aead(this.aeadName, derive(cat(header, body), this.united));
    this.counter.value = Buffer.alloc(12);
  }
  seal(plain) {
    const header = cat([0x17, 0x03, 0x03], be16(plain.length + 16));
    const body = this.aead.seal(this.counter.next(), header, plain);
    this.rekeyIfDue(header, body);
    return cat(this.mask ? this.mask.apply(header) : header, body);
  }
  // The next record's plaintext; null at a clean end.
  async open(reader) {
    const raw = await reader.exactly(5);
    if (raw === null) return null;
    const header = this.mask ? this.mask.apply(raw) : Buffer.from(raw);
    if (header[0] !== 0x17 || header[1] !== 0x03 || header[2] !== 0x03) throw new Error('bad record header');
    const length = header.readUInt16BE(3);
    if (length < 17 || length > 16640) throw new Error(`record length ${length}`);
    const body = await reader.need(length);
    const plain = this.aead.open(this.counter.next(), header, body);
    if (plain === null) throw new Error('record tag');
    this.rekeyIfDue(header, body);
    return plain;
  }
}

async function serve(socket, listener) {
  const reader = new Reader(socket);
  const x25519Server = listener.kind === 'x25519';
  const iv = await reader.need(16);
  let relay = await reader.need(x25519Server ? 32 : 1088);
  if (listener.appearance !== 'native') relay = new Mask(listener.publicKey, iv).apply(relay);
  const nfsKey = Buffer.from(
    x25519Server ? x25519.getSharedSecret(listener.secretKey, relay) : ml_kem768.decapsulate(relay, listener.secretKey),
  );
  const nfsMaterial = derive(iv, nfsKey);
  const sealedLength = await reader.need(18);
  let nfs = null;
  for (const name of ['aes-256-gcm', 'chacha20-poly1305']) {
    const candidate = new Aead(name, nfsMaterial);
    const length = candidate.open(nonce(1), Buffer.alloc(0), sealedLength);
    if (length !== null && length.equals(Buffer.from([0x04, 0xd0]))) {
      nfs = candidate;
      break;
    }
  }
  if (nfs === null) throw new Error('the ClientHello opens under neither AEAD');
  const none = Buffer.alloc(0);
  const pfs = nfs.open(nonce(2), none, await reader.need(1232));
  const paddingLength = nfs.open(nonce(3), none, await reader.need(18));
  if (pfs === null || paddingLength === null) throw new Error('ClientHello part');
  const padding = nfs.open(nonce(4), none, await reader.need(paddingLength.readUInt16BE(0)));
  if (padding === null || padding.some((b) => b !== 0)) throw new Error('ClientHello padding');

  const { cipherText, sharedSecret } = ml_kem768.encapsulate(pfs.subarray(0, 1184));
  const ephemeral = x25519.keygen();
  const helloPlain = cat(cipherText, ephemeral.publicKey);
  const united = cat(sharedSecret, x25519.getSharedSecret(ephemeral.secretKey, pfs.subarray(1184)), nfsKey);
  const peer = new Aead(nfs.name, derive(helloPlain, united));
  const ticket = crypto.randomBytes(16);
  const l = 16 + crypto.randomInt(0, 300);
  socket.write(
    cat(
      nfs.seal(MAX_NONCE, none, helloPlain),
      peer.seal(nonce(1), none, ticket),
      peer.seal(nonce(2), none, be16(l)),
      peer.seal(nonce(3), none, crypto.randomBytes(l - 16)),
    ),
  );

  const random = listener.appearance === 'random';
  // The peer key's counter went to 3 in the handshake.
  const c2s = new Records(nfs.name, pfs, united, random ? new Mask(united, iv) : null, listener.jump ? JUMP_NONCE : nonce(0));
  const s2c = new Records(nfs.name, helloPlain, united, random ? new Mask(united, ticket) : null, listener.jump ? JUMP_NONCE : nonce(3));

  const target = net.connect({ host: '127.0.0.1', port: listener.target, allowHalfOpen: true });
  target.setNoDelay(true);
  target.on('data', (chunk) => {
    for (let at = 0; at < chunk.length; at += MAX_RECORD_PLAIN) {
      socket.write(s2c.seal(chunk.subarray(at, at + MAX_RECORD_PLAIN)));
    }
  });
  target.on('end', () => socket.end());
  target.on('error', (e) => {
    console.error(`vless-pq-server ${listener.name}: target: ${e.message}`);
    socket.destroy();
  });
  for (;;) {
    const plain = await c2s.open(reader);
    if (plain === null) break;
    target.write(plain);
  }
  target.end();
}

for (const text of listenerTexts) {
  const listener = Object.fromEntries(text.split(',').map((field) => field.split('=')));
  listener.jump = listener.jump === '1';
  listener.target = Number(listener.target);
  if (listener.kind === 'x25519') {
    listener.secretKey = x25519.utils.randomSecretKey();
    listener.publicKey = Buffer.from(x25519.getPublicKey(listener.secretKey));
  } else if (listener.kind === 'mlkem768') {
    const keys = ml_kem768.keygen();
    listener.secretKey = keys.secretKey;
    listener.publicKey = Buffer.from(keys.publicKey);
  } else {
    throw new Error(`unknown key kind ${listener.kind}`);
  }
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    socket.setNoDelay(true);
    socket.on('error', () => {});
    serve(socket, listener).catch((e) => {
      console.error(`vless-pq-server ${listener.name}: ${e.message}`);
      socket.destroy();
    });
  });
  server.listen(0, '127.0.0.1', () => {
    console.log(`ready ${listener.name} ${server.address().port} ${listener.publicKey.toString('base64url')}`);
  });
}
