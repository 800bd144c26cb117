// The suite's independent Sparkplug B codec: the reference payload library
// from npm, run by Node.
//   node spb.js decode   lines "TOPIC HEX" on standard input -> one JSON
//                        line {"topic", "payload"} per message
//   node spb.js encode JSON   a payload in JSON -> its bytes, as hex
// 64-bit numbers are written as JSON numbers when they fit a double, else
// as decimal strings.
'use strict';
const spb = require('sparkplug-payload').get('spBv1.0');
const Long = require('long');
const readline = require('readline');

function plain(value) {
    if (Long.isLong(value)) {
        const s = value.toString();
        return Number.isSafeInteger(Number(s)) ? Number(s) : s;
    }
    if (Buffer.isBuffer(value) || value instanceof Uint8Array) return {bytes: Buffer.from(value).toString('hex')};
    if (Array.isArray(value)) return value.map(plain);
    if (value !== null && typeof value === 'object') {
        const out = {};
        for (const [k, v] of Object.entries(value)) out[k] = plain(v);
        return out;
    }
    return value;
}

if (process.argv[2] === 'decode') {
    const rl = readline.createInterface({input: process.stdin});
    rl.on('line', (line) => {
        const space = line.lastIndexOf(' ');
        const topic = line.slice(0, space);
        let out;
        try {
            out = {topic, payload: plain(spb.decodePayload(Buffer.from(line.slice(space + 1), 'hex')))};
        } catch (e) {
            out = {topic, error: String(e)};
        }
        process.stdout.write(JSON.stringify(out) + '\n');
    });
} else if (process.argv[2] === 'encode') {
    const payload = JSON.parse(process.argv[3]);
    process.stdout.write(Buffer.from(spb.encodePayload(payload)).toString('hex') + '\n');
} else {
    process.stderr.write('usage: node spb.js decode | encode JSON\n');
    process.exit(2);
}
