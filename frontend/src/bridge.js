// Page side of the window's command bridge.
//
// The shell registers one script message handler, "fennimo", that answers each posted
// message. Objects posted through it lose their key order, so the page posts a JSON string
// and the shell answers with a JSON string: {"ok": <result>} or {"err": <error>}.
// Events from the shell arrive through window.__FENNIMO_EVENT__(name, payload); this page
// installs no handler for them.

export const LogLevel = Object.freeze({
  Trace: 1,
  Debug: 2,
  Info: 3,
  Warn: 4,
  Error: 5,
})

function messageHandler() {
  const handler = globalThis.window?.webkit?.messageHandlers?.fennimo
  if (!handler || typeof handler.postMessage !== 'function') {
    throw new Error('command bridge unavailable')
  }
  return handler
}

// Resolves with the command's result, or rejects with its error value exactly as the back
// end sent it (for the program's commands a Chinese text that the page shows unchanged).
export async function invoke(cmd, args = {}) {
  const reply = await messageHandler().postMessage(JSON.stringify({ cmd, args }))
  const answer = typeof reply === 'string' ? JSON.parse(reply) : reply
  if (answer !== null && typeof answer === 'object') {
    if (Object.hasOwn(answer, 'ok')) return answer.ok
    if (Object.hasOwn(answer, 'err')) throw answer.err
  }
  throw new Error(`malformed reply to ${cmd}`)
}

// The folder picker. Resolves with the chosen path, or null when the user cancels.
export function open(options = {}) {
  if (typeof options === 'object') Object.freeze(options)
  return invoke('plugin:dialog|open', { options })
}

// Frames of a stack trace, without V8's leading "Error: ..." header, so that both the web
// view's format ("name@file:line:col") and V8's ("    at name (file:line:col)") index alike.
function stackFrames(stack) {
  const lines = stack.split('\n')
  if (lines.length > 0 && !/@|^\s*at\s/.test(lines[0])) lines.shift()
  return lines
}

function frameLocation(line) {
  const trimmed = line?.trim()
  if (!trimmed) return undefined

  const v8 = /^at\s+(?:(.*?)\s+\()?(.*):(\d+):(\d+)\)?$/.exec(trimmed)
  if (v8) {
    const [, name, file, row, col] = v8
    return `${name || '<anonymous>'}@${file}:${row}:${col}`
  }

  const at = trimmed.indexOf('@')
  if (at < 0) return undefined
  const name = trimmed.slice(0, at)
  const place = /^(.*):(\d+):(\d+)$/.exec(trimmed.slice(at + 1))
  if (!place) return undefined
  return `${name || '<anonymous>'}@${place[1]}:${place[2]}:${place[3]}`
}

// "name@file:line:col" of the fourth frame of a trace taken inside callerLocation: its
// frames are callerLocation, writeLog, the level function and then the page function that
// logged. Undefined when that frame cannot be read.
export function locationFromStack(stack) {
  if (typeof stack !== 'string') return undefined
  return frameLocation(stackFrames(stack)[3])
}

function callerLocation() {
  return locationFromStack(new Error().stack)
}

// A log record's failure is of no concern to the page, so it is swallowed here.
function writeLog(level, message) {
  const location = callerLocation()
  const args = { level, message }
  if (location !== undefined) args.location = location
  invoke('plugin:log|log', args).catch(() => {})
}

// Each of these calls writeLog as a statement, never as `return writeLog(...)`: the web
// view's engine drops the frame of a call in tail position, which would shift the caller's
// frame in the stack trace.
export function trace(message) {
  writeLog(LogLevel.Trace, message)
}

export function debug(message) {
  writeLog(LogLevel.Debug, message)
}

export function info(message) {
  writeLog(LogLevel.Info, message)
}

export function warn(message) {
  writeLog(LogLevel.Warn, message)
}

export function error(message) {
  writeLog(LogLevel.Error, message)
}
