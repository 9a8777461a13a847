// An AnyTLS server for the client's tests, written from the wire format
// alone on node's own modules (tls, net, dgram, crypto): no package.
//
//   node anytls_test_server.js PORT CERT KEY PASSWORD
//
// Listens on 127.0.0.1:PORT. After the TLS handshake it checks the
// SHA-256 of PASSWORD, skips the padding and reads frames. The first PSH
// of the SYN's stream names the destination:
//   - "sp.v2.udp-over-tcp.arpa": UDP over TCP (version 2, connect mode) to
//     the address in the stream's first bytes;
//   - "alert.test": the server answers with an alert and closes;
//   - anything else: a TCP connection there; each side's end is passed on
//     as a FIN (half-close), both ends close the stream.
// Before its first answer on a stream it sends a frame of an unknown
// command and a PSH for another stream, which a client must skip. Each
// event goes to standard output as one JSON line.

'use strict';

const crypto = require('crypto');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const [port, certFile, keyFile, password] = process.argv.slice(2);
const digest = crypto.createHash('sha256').update(password, 'utf8').digest();
const UOT_MARKER = 'sp.v2.udp-over-tcp.arpa';
const SYN = 1, PSH = 2, FIN = 3, SETTINGS = 4, ALERT = 5;

function report(event) { process.stdout.write(JSON.stringify(event) + '\n'); }

function frame(command, id, data = Buffer.alloc(0)) {
  const header = Buffer.alloc(7);
  header.writeUInt8(command, 0);
  header.writeUInt32BE(id, 1);
  header.writeUInt16BE(data.length, 5);
  return Buffer.concat([header, data]);
}

// A SOCKS address at the front of `buf`: {host, port, size}, null when
// incomplete; throws on an unknown type.
function readAddress(buf) {
  if (buf.length < 1) return null;
  const type = buf[0];
  let host, at;
  if (type === 1) {
    if (buf.length < 7) return null;
    host = Array.from(buf.subarray(1, 5)).join('.');
    at = 5;
  } else if (type === 4) {
    if (buf.length < 19) return null;
    const parts = [];
    for (let i = 0; i < 8; i++) parts.push(buf.readUInt16BE(1 + 2 * i).toString(16));
    host = parts.join(':');
    at = 17;
  } else if (type === 3) {
    if (buf.length < 2 || buf.length < 2 + buf[1] + 2) return null;
    host = buf.subarray(2, 2 + buf[1]).toString('utf8');
    at = 2 + buf[1];
  } else {
    throw new Error('address type ' + type);
  }
  return { host, port: buf.readUInt16BE(at), size: at + 2 };
}

function serve(socket) {
  let input = Buffer.alloc(0);
  let stage = 'digest';
  let padding = 0;
  let streamId = null;
  let target = null;      // the TCP connection, or the UoT handler
  let sentNoise = false;

  const send = (command, data) => {
    if (!socket.destroyed) socket.write(frame(command, streamId, data));
  };
  const sendNoise = () => {
    if (sentNoise) return;
    sentNoise = true;
    socket.write(frame(6, streamId, Buffer.alloc(10, 0xee)));
    socket.write(frame(PSH, streamId + 1, Buffer.from('not yours')));
  };
  const answer = (data) => {
    sendNoise();
    for (let at = 0; at < data.length; at += 16384) send(PSH, data.subarray(at, at + 16384));
  };

  function openTcp(host, port, first) {
    const peer = net.connect({ host, port, allowHalfOpen: true });
    peer.on('data', answer);
    peer.on('end', () => { sendNoise(); send(FIN); report({ event: 'target-end' }); });
    peer.on('error', (e) => { report({ event: 'target-error', error: e.message }); socket.destroy(); });
    peer.on('close', () => { if (!socket.destroyed) socket.end(); });
    if (first.length) peer.write(first);
    return { data: (d) => peer.write(d), fin: () => peer.end(), close: () => peer.destroy() };
  }

  function openUot(first) {
    let pending = first;
    let remote = null;
    const udp = dgram.createSocket('udp4');
    udp.on('message', (msg) => {
      const length = Buffer.alloc(2);
      length.writeUInt16BE(msg.length);
      answer(Buffer.concat([length, msg]));
    });
    const take = (d) => {
      pending = Buffer.concat([pending, d]);
      if (!remote) {
        if (pending.length < 1) return;
        if (pending[0] !== 1) throw new Error('isConnect ' + pending[0]);
        const address = readAddress(pending.subarray(1));
        if (!address) return;
        remote = address;
        pending = pending.subarray(1 + address.size);
        report({ event: 'uot', host: remote.host, port: remote.port });
      }
      while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
        const length = pending.readUInt16BE(0);
        udp.send(pending.subarray(2, 2 + length), remote.port, remote.host);
        pending = pending.subarray(2 + length);
      }
    };
    take(Buffer.alloc(0));
    return { data: take, fin: () => { udp.close(); send(FIN); }, close: () => { try { udp.close(); } catch (e) {} } };
  }

  function onFrame(command, id, data) {
    if (command === SETTINGS) { report({ event: 'settings', text: data.toString('utf8') }); return; }
    if (command === SYN) { streamId = id; return; }
    if (id !== streamId) return;
    if (command === PSH && !target) {
      const address = readAddress(data);
      const first = data.subarray(address.size);
      report({ event: 'open', host: address.host, port: address.port, alpn: socket.alpnProtocol || null });
      if (address.host === 'alert.test') {
        send(ALERT, Buffer.from('go away \xff', 'latin1'));
        socket.end();
        target = { data() {}, fin() {}, close() {} };
        return;
      }
      target = address.host === UOT_MARKER ? openUot(first) : openTcp(address.host, address.port, first);
      return;
    }
    if (command === PSH) target.data(data);
    else if (command === FIN) { report({ event: 'client-fin' }); target.fin(); }
  }

  socket.on('data', (chunk) => {
    input = Buffer.concat([input, chunk]);
    try {
      for (;;) {
        if (stage === 'digest') {
          if (input.length < 34) return;
          if (!input.subarray(0, 32).equals(digest)) {
            report({ event: 'wrong-password' });
            socket.destroy();
            return;
          }
          padding = input.readUInt16BE(32);
          input = input.subarray(34);
          stage = 'padding';
        } else if (stage === 'padding') {
          const skip = Math.min(padding, input.length);
          input = input.subarray(skip);
          padding -= skip;
          if (padding > 0) return;
          stage = 'frames';
        } else {
          if (input.length < 7) return;
          const length = input.readUInt16BE(5);
          if (input.length < 7 + length) return;
          const command = input[0];
          const id = input.readUInt32BE(1);
          const data = input.subarray(7, 7 + length);
          input = input.subarray(7 + length);
          onFrame(command, id, data);
        }
      }
    } catch (e) {
      report({ event: 'protocol-error', error: e.message });
      socket.destroy();
    }
  });
  socket.on('error', () => {});
  socket.on('close', () => { if (target) target.close(); });
}

const server = tls.createServer(
    { cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile), ALPNProtocols: ['h2', 'http/1.1'] }, serve);
server.on('tlsClientError', (e) => report({ event: 'tls-error', error: e.message }));
server.listen(Number(port), '127.0.0.1', () => report({ event: 'listening' }));
