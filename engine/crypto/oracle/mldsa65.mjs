// ML-DSA-65 of @noble/post-quantum, for the tests that compare ours with it
// and for test servers that sign.
//   node mldsa65.mjs <package folder> <request>...
// A request is an operation and its hex arguments joined by ":" (an empty
// argument is an empty byte string); each gets one line of hex results
// joined by ":", in the order asked:
//   keygen:<seed>                 -> <pk>:<sk>
//   sign:<sk>:<message>:<context>:<rnd>
//                                 -> <signature>; an empty rnd signs
//                                    deterministically, 32 bytes hedge with them
// Anything refused ends the run with the package's message on stderr.
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [packageDir, ...requests] = process.argv.slice(2);
const { ml_dsa65 } = await import(pathToFileURL(path.join(packageDir, 'ml-dsa.js')).href);

const bytes = (hex) => Uint8Array.from(Buffer.from(hex, 'hex'));
const hex = (b) => Buffer.from(b).toString('hex');

const ops = {
  keygen: (seed) => {
    const keys = ml_dsa65.keygen(bytes(seed));
    return [keys.publicKey, keys.secretKey];
  },
  sign: (sk, message, context, rnd) => {
    const extraEntropy = rnd ? bytes(rnd) : false;
    return [ml_dsa65.sign(bytes(message), bytes(sk), { context: bytes(context), extraEntropy })];
  },
};

const lines = [];
for (const request of requests) {
  const [op, ...args] = request.split(':');
  if (!(op in ops)) throw new Error(`unknown request ${op}`);
  lines.push(ops[op](...args.map((a) => a ?? '')).map(hex).join(':'));
}
process.stdout.write(lines.join('\n') + '\n');
