import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { error, info, invoke, locationFromStack, open } from '../src/bridge.js'

let posted
let reply

beforeEach(() => {
  posted = []
  reply = () => JSON.stringify({ ok: null })
  window.webkit = {
    messageHandlers: {
      fennimo: {
        postMessage: vi.fn((text) => {
          posted.push(text)
          return Promise.resolve(reply(JSON.parse(text)))
        }),
      },
    },
  }
})

afterEach(() => {
  delete window.webkit
})

describe('invoke', () => {
  it('posts the command and its arguments as one JSON string', async () => {
    await invoke('set_folder', { path: 'D:\\Backup' })
    expect(posted).toEqual(['{"cmd":"set_folder","args":{"path":"D:\\\\Backup"}}'])
  })

  it('sends an empty argument object by default', async () => {
    await invoke('get_status')
    expect(posted).toEqual(['{"cmd":"get_status","args":{}}'])
  })

  it('resolves with the result of an ok reply', async () => {
    reply = () => '{"ok":{"folder":null,"running":false,"lan_ip":null}}'
    await expect(invoke('get_status')).resolves.toEqual({
      folder: null,
      running: false,
      lan_ip: null,
    })
  })

  it('resolves null for a command without a result', async () => {
    reply = () => '{"ok":null}'
    await expect(invoke('set_folder', { path: '/x' })).resolves.toBeNull()
  })

  it('rejects with the error text unchanged', async () => {
    reply = () => '{"err":"所选路径不是有效目录"}'
    await expect(invoke('set_folder', { path: '/nope' })).rejects.toBe('所选路径不是有效目录')
  })

  it('rejects when no bridge exists', async () => {
    delete window.webkit
    await expect(invoke('get_status')).rejects.toThrow()
  })
})

describe('open', () => {
  it('sends the options under "options" and freezes them', async () => {
    reply = () => '{"ok":"/home/u/backup"}'
    const options = { directory: true, multiple: false, title: '选择备份文件夹' }
    await expect(open(options)).resolves.toBe('/home/u/backup')
    expect(Object.isFrozen(options)).toBe(true)
    expect(JSON.parse(posted[0])).toEqual({ cmd: 'plugin:dialog|open', args: { options } })
  })

  it('resolves null when the user cancels', async () => {
    await expect(open({ directory: true })).resolves.toBeNull()
  })
})

describe('log', () => {
  function pageFunctionThatLogs() {
    info('选择备份目录: /x')
  }

  it('sends level, message and the location of the calling page function', () => {
    pageFunctionThatLogs()
    const { cmd, args } = JSON.parse(posted[0])
    expect(cmd).toBe('plugin:log|log')
    expect(args.level).toBe(3)
    expect(args.message).toBe('选择备份目录: /x')
    expect(args.location).toMatch(/^pageFunctionThatLogs@.*bridge\.test\.js:\d+:\d+$/)
    expect(Object.keys(args)).toEqual(['level', 'message', 'location'])
  })

  it('numbers error as 5', () => {
    error('启动服务失败: x')
    expect(JSON.parse(posted[0]).args.level).toBe(5)
  })

  it('swallows a failing log command', async () => {
    window.webkit.messageHandlers.fennimo.postMessage = () => Promise.reject(new Error('gone'))
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    expect(() => error('x')).not.toThrow()
    await new Promise((resolve) => setTimeout(resolve, 0))
    process.off('unhandledRejection', unhandled)
    expect(unhandled).not.toHaveBeenCalled()
  })
})

describe('locationFromStack', () => {
  const webkitTrace = (fourth) =>
    [
      'callerLocation@http://x/assets/index.js:1:100',
      'writeLog@http://x/assets/index.js:1:200',
      'error@http://x/assets/index.js:1:300',
      fourth,
      'asyncFunctionResume@[native code]',
    ].join('\n')

  it.each([
    ['startService@http://x/assets/index.js:1:4242', 'startService@http://x/assets/index.js:1:4242'],
    ['@http://x/assets/index.js:1:99', '<anonymous>@http://x/assets/index.js:1:99'],
    ['global code@http://x/a.js:3:4', 'global code@http://x/a.js:3:4'],
    ['asyncFunctionResume@[native code]', undefined],
    ['', undefined],
  ])('web view frame %j gives %j', (frame, location) => {
    expect(locationFromStack(webkitTrace(frame))).toBe(location)
  })

  it('reads a V8 trace past its header line', () => {
    const stack = [
      'Error',
      '    at callerLocation (http://x/a.js:1:1)',
      '    at writeLog (http://x/a.js:1:2)',
      '    at info (http://x/a.js:1:3)',
      '    at chooseFolder (http://x/a.js:7:11)',
    ].join('\n')
    expect(locationFromStack(stack)).toBe('chooseFolder@http://x/a.js:7:11')
    expect(locationFromStack(stack.replace('at chooseFolder (http://x/a.js:7:11)', 'at http://x/a.js:7:11'))).toBe(
      '<anonymous>@http://x/a.js:7:11',
    )
  })

  it('gives nothing for a short or missing trace', () => {
    expect(locationFromStack('a@b:1:2\nc@d:3:4')).toBeUndefined()
    expect(locationFromStack(undefined)).toBeUndefined()
  })
})
