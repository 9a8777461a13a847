// HPKE base mode of @hpke/core, for the tests that compare ours with it:
// DHKEM(X25519, HKDF-SHA256) of @hpke/dhkem-x25519 (its own X25519, not
// the platform's), HKDF-SHA256, and AES-128-GCM of @hpke/core or
// ChaCha20-Poly1305 of @hpke/chacha20poly1305.
//   node hpke.mjs <@hpke/core folder> <request>...
// A request is an operation and its hex arguments joined by ":"; each gets
// one line of hex results joined by ":", in the order asked. <aead> is the
// registry's two bytes (0001, 0003); an empty <ikmE> draws a fresh
// ephemeral pair; every export is 32 bytes of <exporter context>:
//   derive:<ikm>                                         -> <sk>:<pk>
//   seal:<aead>:<pkR>:<info>:<ikmE>:<exporter context>:<aad>:<pt>[:<aad>:<pt>...]
//                                     -> <enc>:<exporter secret>:<export>:<ct>...
//   open:<aead>:<skR>:<enc>:<info>:<exporter context>:<aad>:<ct>[:<aad>:<ct>...]
//                                     -> <exporter secret>:<export>:<pt>...
// The messages of one request go through one context, in order. Anything
// refused ends the run with the package's message on stderr.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [coreDir, ...requests] = process.argv.slice(2);
const load = (dir) => import(pathToFileURL(path.join(dir, 'esm/mod.js')).href);
const { Aes128Gcm, CipherSuite } = await load(coreDir);
const { DhkemX25519HkdfSha256, HkdfSha256 } = await load(path.join(coreDir, '../dhkem-x25519'));
const { Chacha20Poly1305 } = await load(path.join(coreDir, '../chacha20poly1305'));

const bytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));
const hex = (b) => Buffer.from(new Uint8Array(b)).toString('hex');

const suite = (aead) => {
  const aeads = { '0001': () => new Aes128Gcm(), '0003': () => new Chacha20Poly1305() };
  if (!(aead in aeads)) throw new Error(`unknown AEAD ${aead}`);
  return new CipherSuite({ kem: new DhkemX25519HkdfSha256(), kdf: new HkdfSha256(), aead: aeads[aead]() });
};

const pairs = (fields) => {
  if (fields.length % 2 !== 0) throw new Error('messages come as <aad>:<data> pairs');
  const out = [];
  for (let i = 0; i < fields.length; i += 2) out.push([bytes(fields[i]), bytes(fields[i + 1])]);
  return out;
};

// The exporter secret is not in the package's interface; its contexts keep
// it in a field of that name, which the pinned version has.
const exporterSecret = (context) => {
  if (!(context.exporterSecret instanceof ArrayBuffer)) throw new Error('no exporter secret on the context');
  return context.exporterSecret;
};

const ops = {
  derive: async (ikm) => {
    const kem = new DhkemX25519HkdfSha256();
    const pair = await kem.deriveKeyPair(bytes(ikm));
    return [await kem.serializePrivateKey(pair.privateKey), await kem.serializePublicKey(pair.publicKey)];
  },
  seal: async (aead, pkR, info, ikmE, exporterContext, ...messages) => {
    const s = suite(aead);
    const params = { recipientPublicKey: await s.kem.deserializePublicKey(bytes(pkR)), info: bytes(info) };
    if (ikmE !== '') params.ekm = bytes(ikmE);
    const sender = await s.createSenderContext(params);
    const out = [sender.enc, exporterSecret(sender), await sender.export(bytes(exporterContext), 32)];
    for (const [aad, pt] of pairs(messages)) out.push(await sender.seal(pt, aad));
    return out;
  },
  open: async (aead, skR, enc, info, exporterContext, ...messages) => {
    const s = suite(aead);
    const recipient = await s.createRecipientContext({
      recipientKey: await s.kem.deserializePrivateKey(bytes(skR)),
      enc: bytes(enc),
      info: bytes(info),
    });
    const out = [exporterSecret(recipient), await recipient.export(bytes(exporterContext), 32)];
    for (const [aad, ct] of pairs(messages)) out.push(await recipient.open(ct, aad));
    return out;
  },
};

const lines = [];
for (const request of requests) {
  const [op, ...args] = request.split(':');
  if (!(op in ops)) throw new Error(`unknown request ${op}`);
  lines.push((await ops[op](...args)).map(hex).join(':'));
}
process.stdout.write(lines.join('\n') + '\n');
