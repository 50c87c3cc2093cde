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

// What the phone scans: the address and the backup folder, key `IP` first, compact JSON.
export function qrPayload(lanIp, folder) {
  return JSON.stringify({ IP: lanIp, path: folder })
}
