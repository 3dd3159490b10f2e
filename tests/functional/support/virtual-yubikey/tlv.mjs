// BER-TLV with one-byte tags, as the PIV application uses it.

export function encodeLength(n) {
  if (n < 0x80) return Buffer.from([n]);
  if (n <= 0xff) return Buffer.from([0x81, n]);
  if (n <= 0xffff) return Buffer.from([0x82, n >> 8, n & 0xff]);
  throw new RangeError(`TLV length ${n} too large`);
}

// tag: a number (one byte) or a Buffer (multi-byte tag such as 7F 49).
export function tlv(tag, value) {
  const t = Buffer.isBuffer(tag) ? tag : Buffer.from([tag]);
  const v = Buffer.from(value);
  return Buffer.concat([t, encodeLength(v.length), v]);
}

// Parses a flat list of items. Returns null when the bytes are not a
// well-formed sequence of items, so callers can answer "wrong data".
export function parseTlv(buf) {
  const items = [];
  let i = 0;
  while (i < buf.length) {
    let tag = buf[i++];
    if ((tag & 0x1f) === 0x1f) {
      // Multi-byte tag (e.g. 5F C1 05, 7F 49): keep it as one number.
      do {
        if (i >= buf.length) return null;
        tag = tag * 256 + buf[i];
      } while (buf[i++] & 0x80);
    }
    if (i >= buf.length) return null;
    let len = buf[i++];
    if (len === 0x81) {
      if (i + 1 > buf.length) return null;
      len = buf[i++];
    } else if (len === 0x82) {
      if (i + 2 > buf.length) return null;
      len = buf.readUInt16BE(i);
      i += 2;
    } else if (len >= 0x80) {
      return null;
    }
    if (i + len > buf.length) return null;
    items.push({ tag, value: buf.subarray(i, i + len) });
    i += len;
  }
  return items;
}

export function findTag(items, tag) {
  return items ? items.find((it) => it.tag === tag) : undefined;
}
