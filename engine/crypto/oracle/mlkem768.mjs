// ML-KEM-768 of @noble/post-quantum, for the tests that compare ours with it.
//   node mlkem768.mjs <package folder> <request>...
// A request is an operation and its hex arguments joined by ":"; each gets
// one line of hex results joined by ":", in the order asked:
//   keygen:<d>:<z>      -> <ek>:<dk>
//   encaps:<ek>:<m>     -> <ct>:<ss>
//   decaps:<dk>:<ct>    -> <ss>
// Anything refused ends the run with the package's message on stderr.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, ...requests] = process.argv.slice(2);
const { ml_kem768 } = await import(pathToFileURL(path.join(packageDir, 'ml-kem.js')).href);

const bytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');

const ops = {
  keygen: (d, z) => {
    const seed = new Uint8Array([...bytes(d), ...bytes(z)]);
    const keys = ml_kem768.keygen(seed);
    return [keys.publicKey, keys.secretKey];
  },
  encaps: (ek, m) => {
    const out = ml_kem768.encapsulate(bytes(ek), bytes(m));
    return [out.cipherText, out.sharedSecret];
  },
  decaps: (dk, ct) => [ml_kem768.decapsulate(bytes(ct), bytes(dk))],
};

const lines = [];
for (const request of requests) {
  const [op, ...args] = request.split(':');
  if (!(op in ops)) throw new Error(`unknown request ${op}`);
  lines.push(ops[op](...args).map(hex).join(':'));
}
process.stdout.write(lines.join('\n') + '\n');
