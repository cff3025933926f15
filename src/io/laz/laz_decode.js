'use strict';
// surfrecon's LAZ decoder: node laz_decode.js FILE.laz writes FILE as plain
// LAS on standard output: its header with the compression flag cleared,
// its variable-length records but LASzip's, then the points decoded by
// laz-perf (LASzip built to WebAssembly). surfrecon reads that through a
// pipe with its own LAS reader, and takes the first line this writes on
// standard error, and its status, for why a file could not be decoded.
// A file that is plain LAS already goes through as it is.

const fs = require('fs');

function fail(message) {
  process.stderr.write(message + '\n');
  process.exit(1);
}

// surfrecon closes the pipe when it has refused what came: not our fault,
// and nothing to say.
function write_all(bytes) {
  for (let at = 0; at < bytes.length;) {
    try {
      at += fs.writeSync(1, bytes, at, bytes.length - at);
    } catch (error) {
      if (error.code === 'EAGAIN') continue;
      if (error.code === 'EPIPE') process.exit(0);
      throw error;
    }
  }
}

async function main() {
  const file = process.argv[2];
  if (!file) fail('usage: node laz_decode.js FILE.laz');
  let bytes;
  try {
    bytes = fs.readFileSync(file);
  } catch (error) {
    fail(error.message);
  }
  if (bytes.length < 227 || bytes.toString('latin1', 0, 4) !== 'LASF')
    fail('it is no LAS or LAZ file: it does not start with a 227-byte header with "LASF"');
  const minor = bytes[25];
  const header_size = bytes.readUInt16LE(94);
  const point_offset = bytes.readUInt32LE(96);
  const vlr_count = bytes.readUInt32LE(100);
  const format_byte = bytes[104];
  if (header_size < 227 || point_offset < header_size || point_offset > bytes.length)
    fail('its header size or point data offset lies outside the file');

  // The records, less LASzip's, which describes the compression.
  const kept = [];
  let compressed = (format_byte & 0x80) !== 0;
  for (let record = 0, at = header_size; record < vlr_count && at + 54 <= point_offset; ++record) {
    const length = bytes.readUInt16LE(at + 20);
    const laszip = bytes.toString('latin1', at + 2, at + 16) === 'laszip encoded' &&
                   bytes.readUInt16LE(at + 18) === 22204;
    if (at + 54 + length > point_offset) fail('its variable-length record ' + (record + 1) + ' runs past its point data');
    if (laszip) compressed = true;
    else kept.push(bytes.subarray(at, at + 54 + length));
    at += 54 + length;
  }
  if (!compressed) {
    write_all(bytes);
    return;
  }

  let lazperf;
  try {
    lazperf = await require('laz-perf').createLazPerf();
  } catch (error) {
    fail('laz-perf cannot be loaded: ' + String(error.message || error).split('\n')[0]);
  }
  const laszip = new lazperf.LASZip();
  const source = lazperf._malloc(bytes.length);
  lazperf.HEAPU8.set(bytes, source);
  let count, length;
  try {
    laszip.open(source, bytes.length);
    count = laszip.getCount();
    length = laszip.getPointLength();
  } catch (error) {
    fail('laz-perf cannot open it: ' + describe(lazperf, error));
  }

  const header = Buffer.from(bytes.subarray(0, header_size));
  header[104] = format_byte & 0x3f;
  header.writeUInt16LE(length, 105);
  header.writeUInt32LE(kept.length, 100);
  header.writeUInt32LE(header_size + kept.reduce((sum, record) => sum + record.length, 0), 96);
  // The extended records after the points are not passed on.
  if (minor >= 4 && header_size >= 375) {
    header.writeBigUInt64LE(0n, 235);
    header.writeUInt32LE(0, 243);
  }
  write_all(header);
  for (const record of kept) write_all(record);

  const block_points = Math.max(1, Math.floor((1 << 20) / length));
  const point = lazperf._malloc(length);
  const block = Buffer.alloc(block_points * length);
  for (let done = 0; done < count;) {
    const points = Math.min(block_points, count - done);
    try {
      for (let i = 0; i < points; ++i) {
        laszip.getPoint(point);
        block.set(lazperf.HEAPU8.subarray(point, point + length), i * length);
      }
    } catch (error) {
      fail('laz-perf stopped at point ' + (done + 1) + ' of ' + count + ': ' + describe(lazperf, error));
    }
    write_all(block.subarray(0, points * length));
    done += points;
  }
}

// laz-perf is built without exception messages: its C++ exceptions reach
// JavaScript as a bare number, or an error saying so.
function describe(lazperf, error) {
  const text = String((error && error.message) || error);
  if (typeof error === 'number' || /exception/i.test(text))
    return 'its compressed data is damaged or cut short';
  return text.split('\n')[0];
}

main().catch((error) => fail(String((error && error.message) || error).split('\n')[0]));
