import { describe, expect, it } from 'vitest'
import { formatRate, qrPayload, rateTexts } from '../src/display.js'

describe('formatRate', () => {
  it.each([
    [0, '0 KB/s'],
    [1023, '0 KB/s'],
    [1023.5, '0 KB/s'],
    [1024, '1.0 KB/s'],
    [1280, '1.3 KB/s'], // 1.25 KiB: a half rounds upward
    [1075, '1.0 KB/s'], // 1.0498 KiB
    [1048575, '1024.0 KB/s'], // still below 1024 KiB before rounding
    [1048576, '1.0 MB/s'],
    [1572864, '1.5 MB/s'],
    [6.25 * 1048576, '6.3 MB/s'],
    [3 * 1024 ** 3, '3072.0 MB/s'],
  ])('%d bytes per second reads %s', (rate, text) => {
    expect(formatRate(rate)).toBe(text)
  })
})

describe('rateTexts', () => {
  const counters = (uploaded, downloaded) => ({
    bytes_uploaded: uploaded,
    bytes_downloaded: downloaded,
  })

  it('reads 0 on both arrows at the first poll, whatever the counters hold', () => {
    expect(rateTexts(null, counters(5 << 20, 7 << 20), 2)).toEqual({
      up: '0 KB/s',
      down: '0 KB/s',
    })
  })

  it.each([
    // previous, current, up (sent), down (received)
    [counters(0, 0), counters(4096, 0), '0 KB/s', '2.0 KB/s'],
    [counters(0, 0), counters(0, 8 << 20), '4.0 MB/s', '0 KB/s'],
    [counters(1000, 1000), counters(1000, 1000), '0 KB/s', '0 KB/s'],
    [counters(9000, 9000), counters(0, 0), '0 KB/s', '0 KB/s'], // counters restarted
  ])('%o then %o reads up %s, down %s', (previous, current, up, down) => {
    expect(rateTexts(previous, current, 2)).toEqual({ up, down })
  })

  it('divides by the period it is given', () => {
    expect(rateTexts(counters(0, 0), counters(3072, 0), 1).down).toBe('3.0 KB/s')
  })
})

describe('qrPayload', () => {
  const utf8 = (text) => Array.from(new TextEncoder().encode(text))

  it('writes IP first, no blanks, the backslash doubled', () => {
    const payload = qrPayload('192.168.1.20', 'D:\\Backup')
    expect(payload).toBe('{"IP":"192.168.1.20","path":"D:\\\\Backup"}')
    expect(utf8(payload)).toEqual(utf8(String.raw`{"IP":"192.168.1.20","path":"D:\\Backup"}`))
  })

  it('keeps non-ASCII characters as they are', () => {
    expect(qrPayload('10.0.0.5', '/home/u/照片 "x"')).toBe(
      '{"IP":"10.0.0.5","path":"/home/u/照片 \\"x\\""}',
    )
  })
})
