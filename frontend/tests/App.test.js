import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import QRCode from 'qrcode'
import App from '../src/App.vue'
import { error as logError, info as logInfo, invoke, open } from '../src/bridge.js'

vi.mock('../src/bridge.js', () => ({
  invoke: vi.fn(),
  open: vi.fn(),
  info: vi.fn(),
  error: vi.fn(),
}))

const RUNNING = { folder: 'D:\\Backup', running: true, lan_ip: '192.168.1.20' }
const STOPPED = { folder: null, running: false, lan_ip: null }

// A stand-in back end: each command answers from `commands`, a function of the arguments
// that returns a value or a promise. A missing command rejects as the shell would.
let commands
let stats

function backend(overrides = {}) {
  stats = { bytes_uploaded: 0, bytes_downloaded: 0 }
  commands = {
    get_status: () => STOPPED,
    set_folder: () => null,
    start_service: () => RUNNING,
    get_network_stats: () => ({ ...stats }),
    ...overrides,
  }
  invoke.mockImplementation(async (cmd, args) => {
    if (!commands[cmd]) throw `Command ${cmd} not found`
    return commands[cmd](args)
  })
}

const calls = (cmd) => invoke.mock.calls.filter(([name]) => name === cmd)

// The real QR library renders its PNG asynchronously (zlib); every render is collected so
// that a test can wait for the page to come to rest.
let qrRenders = []

async function settle() {
  await flushPromises()
  while (qrRenders.length > 0) {
    const pending = qrRenders
    qrRenders = []
    await Promise.allSettled(pending)
    await flushPromises()
  }
}

async function mountApp() {
  const wrapper = mount(App)
  await settle()
  return wrapper
}

// Polls run on setInterval, which is faked; promise flushing keeps the real setTimeout.
async function advancePoll(ms = 2000) {
  vi.advanceTimersByTime(ms)
  await settle()
}

const rates = (wrapper) => ({
  up: wrapper.find('.speed-item.upload .speed-value').text(),
  down: wrapper.find('.speed-item.download .speed-value').text(),
})

const startButton = (wrapper) => wrapper.find('.btn-start')

let mounted = []

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] })
  vi.clearAllMocks()
  qrRenders = []
  const render = QRCode.toDataURL
  vi.spyOn(QRCode, 'toDataURL').mockImplementation((...args) => {
    const rendering = render.apply(QRCode, args)
    qrRenders.push(rendering)
    return rendering
  })
  open.mockResolvedValue(null)
  backend()
})

afterEach(() => {
  for (const wrapper of mounted) wrapper.unmount()
  mounted = []
  vi.useRealTimers()
  vi.restoreAllMocks()
})

async function load(overrides) {
  backend(overrides)
  const wrapper = await mountApp()
  mounted.push(wrapper)
  return wrapper
}

describe('on load', () => {
  it('shows the stopped screen when the service is not running', async () => {
    const wrapper = await load()
    expect(calls('get_status')).toEqual([['get_status']])
    expect(wrapper.find('.status-dot').classes()).toContain('off')
    expect(wrapper.find('.status-title').text()).toBe('未启动')
    expect(wrapper.find('.status-subtitle').text()).toBe('选择文件夹后启动服务')
    expect(wrapper.find('.folder-path').text()).toBe('尚未选择文件夹')
    expect(wrapper.find('.folder-path').classes()).not.toContain('set')
    expect(wrapper.find('.folder-path').attributes('title')).toBeUndefined()
    expect(wrapper.find('.speed-row').exists()).toBe(false)
    expect(wrapper.find('.empty-state').exists()).toBe(true)
    expect(wrapper.find('.empty-desc').html()).toContain(
      '选择备份目录并启动服务后<br>二维码将在此显示，手机扫码即可连接',
    )
    expect(startButton(wrapper).text()).toBe('启动备份服务')
    expect(startButton(wrapper).element.disabled).toBe(false)
    expect(calls('get_network_stats')).toHaveLength(0)
  })

  it('restores a running service: folder, address, QR code and polling', async () => {
    const wrapper = await load({ get_status: () => RUNNING })
    expect(wrapper.find('.folder-path').text()).toBe('D:\\Backup')
    expect(wrapper.find('.folder-path').classes()).toContain('set')
    expect(wrapper.find('.status-dot').classes()).toContain('on')
    expect(wrapper.find('.status-title').text()).toBe('服务运行中')
    expect(wrapper.find('.status-subtitle code').text()).toBe('http://192.168.1.20:5100')
    expect(wrapper.find('.addr-text').text()).toBe('http://192.168.1.20:5100')
    expect(wrapper.find('.qr-img-wrap img[alt="二维码"]').attributes('src')).toMatch(
      /^data:image\/png;base64,/,
    )
    expect(wrapper.find('.qr-logo').attributes('src')).toBe('/icon.png')
    expect(calls('get_network_stats')).toHaveLength(1)
    expect(startButton(wrapper).text()).toBe('服务运行中')
    expect(startButton(wrapper).classes()).toContain('running')
    expect(startButton(wrapper).element.disabled).toBe(true)
  })

  it('shows 0 KB/s on the first poll whatever the totals are', async () => {
    backend({ get_status: () => RUNNING })
    stats = { bytes_uploaded: 9_000_000_000, bytes_downloaded: 123_456_789 }
    const wrapper = mount(App)
    mounted.push(wrapper)
    await settle()
    expect(rates(wrapper)).toEqual({ up: '0 KB/s', down: '0 KB/s' })
  })

  it('logs a failed status call and stays stopped without an error box', async () => {
    const wrapper = await load({
      get_status: () => {
        throw 'bridge down'
      },
    })
    expect(logError).toHaveBeenCalledWith('获取状态失败: bridge down')
    expect(wrapper.find('.error-box').exists()).toBe(false)
    expect(wrapper.find('.status-title').text()).toBe('未启动')
  })

  it('running without an address shows no QR code but still polls', async () => {
    const wrapper = await load({ get_status: () => ({ ...RUNNING, lan_ip: null }) })
    expect(wrapper.find('.qr-panel').exists()).toBe(false)
    expect(wrapper.find('.empty-state').exists()).toBe(false)
    expect(calls('get_network_stats')).toHaveLength(1)
  })
})

describe('rates', () => {
  it('shows what the PC sends beside the up arrow and what it receives beside the down arrow', async () => {
    const wrapper = await load({ get_status: () => RUNNING })
    // The phone downloaded 4 MiB (the PC sent it) and uploaded 2 KiB in one period.
    stats = { bytes_uploaded: 2048 * 2, bytes_downloaded: 4 * 1048576 * 2 }
    await advancePoll()
    expect(rates(wrapper)).toEqual({ up: '4.0 MB/s', down: '2.0 KB/s' })

    // Rates are per period, not totals: a quiet period reads 0 again.
    await advancePoll()
    expect(rates(wrapper)).toEqual({ up: '0 KB/s', down: '0 KB/s' })
    expect(calls('get_network_stats')).toHaveLength(3)
  })

  it('keeps the last texts when a poll fails', async () => {
    const wrapper = await load({ get_status: () => RUNNING })
    stats = { bytes_uploaded: 0, bytes_downloaded: 3 * 1024 * 2 }
    await advancePoll()
    expect(rates(wrapper).up).toBe('3.0 KB/s')

    commands.get_network_stats = () => {
      throw 'gone'
    }
    await advancePoll()
    expect(rates(wrapper).up).toBe('3.0 KB/s')

    // The failed poll did not move the stored totals: the next delta is against the last answer.
    commands.get_network_stats = () => ({ bytes_uploaded: 0, bytes_downloaded: 3 * 1024 * 2 + 2048 * 2 })
    await advancePoll()
    expect(rates(wrapper).up).toBe('2.0 KB/s')
  })

  it('starts no timer for a status that arrives after the page is gone', async () => {
    let answerStatus
    backend({ get_status: () => new Promise((resolve) => (answerStatus = resolve)) })
    const wrapper = mount(App)
    wrapper.unmount()
    answerStatus(RUNNING)
    await settle()
    await advancePoll(10_000)
    expect(calls('get_network_stats')).toHaveLength(0)
  })

  it('stops polling when unmounted', async () => {
    const wrapper = await load({ get_status: () => RUNNING })
    wrapper.unmount()
    mounted = []
    await advancePoll(10_000)
    expect(calls('get_network_stats')).toHaveLength(1)
  })
})

describe('start button', () => {
  it('reads 启动备份服务, then 启动中… while starting, then 服务运行中', async () => {
    let finishStart
    const wrapper = await load({
      get_status: () => ({ ...STOPPED, folder: '/srv/backup' }),
      start_service: () => new Promise((resolve) => (finishStart = resolve)),
    })
    expect(startButton(wrapper).text()).toBe('启动备份服务')

    await startButton(wrapper).trigger('click')
    expect(startButton(wrapper).text()).toBe('启动中…')
    expect(startButton(wrapper).element.disabled).toBe(true)
    expect(wrapper.find('.status-title').text()).toBe('未启动')

    finishStart({ folder: '/srv/backup', running: true, lan_ip: '10.0.0.5' })
    await settle()
    expect(startButton(wrapper).text()).toBe('服务运行中')
    expect(startButton(wrapper).element.disabled).toBe(true)
    expect(wrapper.find('.qr-panel').exists()).toBe(true)
    expect(rates(wrapper)).toEqual({ up: '0 KB/s', down: '0 KB/s' })
    expect(logInfo).toHaveBeenCalledWith('启动服务成功: ip=10.0.0.5')
  })

  it('renders the QR code from the address and folder with width 300, margin 2, level M', async () => {
    const toDataURL = QRCode.toDataURL
    const wrapper = await load({
      get_status: () => ({ ...STOPPED, folder: 'D:\\Backup' }),
      start_service: () => ({ folder: null, running: true, lan_ip: '192.168.1.20' }),
    })
    await startButton(wrapper).trigger('click')
    await settle()
    expect(toDataURL).toHaveBeenCalledTimes(1)
    const [payload, options] = toDataURL.mock.calls[0]
    expect(payload).toBe(String.raw`{"IP":"192.168.1.20","path":"D:\\Backup"}`)
    expect(options).toMatchObject({ width: 300, margin: 2, errorCorrectionLevel: 'M' })
    // A null folder in the answer keeps the one shown.
    expect(wrapper.find('.folder-path').text()).toBe('D:\\Backup')
  })

  it('returns to the stopped state with the error box when the start fails', async () => {
    const failure = '初始化存储失败: Permission denied (os error 13)'
    const wrapper = await load({
      get_status: () => ({ ...STOPPED, folder: '/ro/backup' }),
      start_service: () => {
        throw failure
      },
    })
    await startButton(wrapper).trigger('click')
    await settle()
    expect(wrapper.find('.error-box').text()).toBe(failure)
    expect(logError).toHaveBeenCalledWith(`启动服务失败: ${failure}`)
    expect(startButton(wrapper).text()).toBe('启动备份服务')
    expect(startButton(wrapper).element.disabled).toBe(false)
    expect(wrapper.find('.status-title').text()).toBe('未启动')
    expect(wrapper.find('.empty-state').exists()).toBe(true)
    expect(calls('get_network_stats')).toHaveLength(0)
  })

  it('refuses to start without a folder and asks nothing of the back end', async () => {
    const wrapper = await load()
    await startButton(wrapper).trigger('click')
    await settle()
    expect(wrapper.find('.error-box').text()).toBe('未选择备份文件夹，不能启动备份服务！')
    expect(calls('start_service')).toHaveLength(0)
  })

  it('shows the library message and no QR code when the payload cannot fit a symbol', async () => {
    const longFolder = `/${'x'.repeat(3000)}`
    const wrapper = await load({
      get_status: () => ({ ...STOPPED, folder: longFolder }),
      start_service: () => ({ folder: longFolder, running: true, lan_ip: '192.168.1.20' }),
    })
    await startButton(wrapper).trigger('click')
    await settle()
    const message = wrapper.find('.error-box').text()
    expect(message).toMatch(/too big/)
    expect(logError).toHaveBeenCalledWith(`启动服务失败: ${message}`)
    expect(wrapper.find('.status-title').text()).toBe('服务运行中')
    expect(wrapper.find('.qr-panel').exists()).toBe(false)
    expect(rates(wrapper)).toEqual({ up: '—', down: '—' })
    await advancePoll()
    expect(calls('get_network_stats')).toHaveLength(0)
  })

  it('keeps a single poll timer when a start lands before the load-time status', async () => {
    let answerStatus
    backend({
      get_status: () => new Promise((resolve) => (answerStatus = resolve)),
    })
    open.mockResolvedValue('/srv/backup')
    const wrapper = mount(App)
    mounted.push(wrapper)
    await wrapper.find('.btn-folder').trigger('click')
    await settle()
    await startButton(wrapper).trigger('click')
    await settle()
    answerStatus(RUNNING)
    await settle()
    const before = calls('get_network_stats').length
    await advancePoll()
    expect(calls('get_network_stats').length - before).toBe(1)
  })
})

describe('assistive technology', () => {
  it('announces errors and status changes and hides the decorative marks', async () => {
    const wrapper = await load({ get_status: () => RUNNING })
    expect(wrapper.find('.status-row').attributes('aria-live')).toBe('polite')
    expect(wrapper.find('.status-dot').attributes('aria-hidden')).toBe('true')
    for (const mark of wrapper.findAll('svg, .tip-icon, .addr-dot'))
      expect(mark.attributes('aria-hidden')).toBe('true')
    expect(wrapper.findAll('svg')).toHaveLength(3)
    expect(wrapper.findAll('.tip-icon')).toHaveLength(2)

    commands.set_folder = () => {
      throw '所选路径不是有效目录'
    }
    open.mockResolvedValue('/nowhere')
    await wrapper.find('.btn-folder').trigger('click')
    await settle()
    expect(wrapper.find('.error-box').attributes('role')).toBe('alert')
  })

  it('hides the waiting badge', async () => {
    const wrapper = await load()
    expect(wrapper.find('.empty-icon').attributes('aria-hidden')).toBe('true')
  })
})

describe('folder button', () => {
  it('asks the picker for a folder and stores the chosen one', async () => {
    open.mockResolvedValue('/home/u/照片')
    const wrapper = await load()
    await wrapper.find('.btn-folder').trigger('click')
    await settle()
    expect(open).toHaveBeenCalledWith({ directory: true, multiple: false, title: '选择备份文件夹' })
    expect(calls('set_folder')).toEqual([['set_folder', { path: '/home/u/照片' }]])
    expect(wrapper.find('.folder-path').text()).toBe('/home/u/照片')
    expect(wrapper.find('.folder-path').classes()).toContain('set')
    expect(wrapper.find('.folder-path').attributes('title')).toBe('/home/u/照片')
    expect(logInfo).toHaveBeenCalledWith('选择备份目录: /home/u/照片')
  })

  it('a cancelled picker clears the shown error and changes nothing else', async () => {
    const wrapper = await load()
    await startButton(wrapper).trigger('click')
    await settle()
    expect(wrapper.find('.error-box').exists()).toBe(true)

    open.mockResolvedValue(null)
    await wrapper.find('.btn-folder').trigger('click')
    await settle()
    expect(wrapper.find('.error-box').exists()).toBe(false)
    expect(calls('set_folder')).toHaveLength(0)
    expect(wrapper.find('.folder-path').text()).toBe('尚未选择文件夹')
    expect(logInfo).not.toHaveBeenCalled()
    expect(logError).not.toHaveBeenCalled()
  })

  it('shows the back end refusal and keeps the folder', async () => {
    open.mockResolvedValue('/etc/passwd')
    const wrapper = await load({
      get_status: () => ({ ...STOPPED, folder: '/srv/old' }),
      set_folder: () => {
        throw '所选路径不是有效目录'
      },
    })
    await wrapper.find('.btn-folder').trigger('click')
    await settle()
    expect(wrapper.find('.error-box').text()).toBe('所选路径不是有效目录')
    expect(wrapper.find('.folder-path').text()).toBe('/srv/old')
    expect(logError).toHaveBeenCalledWith('选择备份目录失败: 所选路径不是有效目录')
  })

  it('while running shows the new folder but keeps the QR code it was made with', async () => {
    const toDataURL = QRCode.toDataURL
    open.mockResolvedValue('E:\\Other')
    const wrapper = await load({ get_status: () => RUNNING })
    const qr = wrapper.find('.qr-img-wrap img').attributes('src')
    await wrapper.find('.btn-folder').trigger('click')
    await settle()
    expect(wrapper.find('.folder-path').text()).toBe('E:\\Other')
    expect(wrapper.find('.qr-img-wrap img').attributes('src')).toBe(qr)
    expect(toDataURL).toHaveBeenCalledTimes(1)
  })
})
