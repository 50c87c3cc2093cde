// Texts the screen derives from the back end's numbers and the connection details.

// One decimal, halves upward. Rates are a byte count over a power-of-two period divided by
// powers of 1024, so they are exact binary fractions and toFixed rounds them without drift.
function oneDecimal(value) {
  return value.toFixed(1)
}

export function formatRate(bytesPerSecond) {
  if (bytesPerSecond < 1024) return '0 KB/s'
  const kib = bytesPerSecond / 1024
  if (kib < 1024) return `${oneDecimal(kib)} KB/s`
  return `${oneDecimal(kib / 1024)} MB/s`
}

// The two arrows' texts for one poll of the byte counters, `previous` being the poll before
// (null on the first poll of a start, which has no period to measure). The up arrow is what the
// PC sends (the phone's downloads), the down arrow what it receives. A counter that went back
// reads as no traffic.
export function rateTexts(previous, current, seconds) {
  if (previous === null) return { up: formatRate(0), down: formatRate(0) }
  const perSecond = (now, before) => Math.max(0, (now - before) / seconds)
  return {
    up: formatRate(perSecond(current.bytes_downloaded, previous.bytes_downloaded)),
    down: formatRate(perSecond(current.bytes_uploaded, previous.bytes_uploaded)),
  }
}

// What the phone scans: the address and the backup folder, key `IP` first, compact JSON.
export function qrPayload(lanIp, folder) {
  return JSON.stringify({ IP: lanIp, path: folder })
}
