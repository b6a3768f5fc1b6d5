// The main page and the recording panel page in headless Chromium, served from the real asset
// table with its per-page policy, with a stub of the host bridge that records every call.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync } from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const root = path.resolve(import.meta.dirname, '..', '..');
const chromiumPath = '/usr/bin/chromium';
const serverPath = process.env.SCRIVLET_ASSET_SERVER;

let chromium = null;
try {
    ({ chromium } = createRequire(path.join(root, 'web', 'package.json'))('playwright-core'));
} catch {
    // reported through `skip` below
}
const skip = !chromium ? 'playwright-core is not installed (npm ci in web/)'
    : !existsSync(chromiumPath) ? 'chromium is not installed'
    : !serverPath ? 'SCRIVLET_ASSET_SERVER is not set'
    : false;

// Runs in the page before its own scripts, as the host's bridge does. `replies` maps a command to
// { value } or { error }; unknown commands answer null. window.__stub.replies can be changed later.
function installStubBridge(replies) {
    const calls = [];
    const handlers = [];
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    window.__SCRIVLET__ = {
        core: {
            invoke(cmd, args) {
                calls.push({ cmd, args });
                const reply = window.__stub.replies[cmd];
                if (reply && 'error' in reply) return Promise.reject(reply.error);
                return Promise.resolve(reply ? reply.value : null);
            },
        },
        event: {
            listen(event, handler) {
                calls.push({ listen: event });
                handlers.push({ event, handler });
                return Promise.resolve(() => {});
            },
        },
    };
    window.__stub = {
        replies,
        calls,
        violations,
        async emit(event, payload) {
            const running = handlers.filter((h) => h.event === event).map((h) => h.handler({ event, payload }));
            await Promise.all(running);
        },
    };
}

describe('pages', { skip }, () => {
    let server;
    let browser;
    let base;

    before(async () => {
        server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
        const line = await new Promise((resolve, reject) => {
            readline.createInterface({ input: server.stdout }).once('line', resolve);
            server.once('exit', () => reject(new Error('asset server exited')));
        });
        base = `http://127.0.0.1:${line.split(' ')[1]}`;
        browser = await chromium.launch({ executablePath: chromiumPath, args: ['--no-sandbox'], timeout: 60000 });
    });

    after(async () => {
        if (browser) await browser.close();
        if (server) server.kill();
    });

    async function open(pagePath, replies = { get_app_version: { value: '0.8.2' } }, { bridge = true } = {}) {
        const page = await browser.newPage();
        page.setDefaultTimeout(15000);
        const errors = [];
        const console = [];
        page.on('pageerror', (e) => errors.push(String(e)));
        page.on('console', (m) => console.push(m.text()));
        if (bridge) await page.addInitScript(installStubBridge, replies);
        await page.goto(base + pagePath);
        return { page, errors, console };
    }

    const calls = (page) => page.evaluate(() => window.__stub.calls);
    const violations = (page) => page.evaluate(() => window.__stub.violations);

    test('the main page loads the settings view under its policy', async () => {
        const { page, errors } = await open('/');
        await page.locator('#settings-content').getByText('Version 0.8.2').waitFor();
        assert.equal(await page.title(), 'Scrivlet - Local Meeting Transcription');
        await page.locator('.nav-item svg.nav-icon').first().waitFor();
        assert.equal(await page.locator('.nav-item.active').innerText(), 'General');
        assert.equal(await page.evaluate(() => typeof reinitializeLucideIcons), 'function');
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('navigation loads each page into the card and reloads the current one', async () => {
        const { page } = await open('/');
        await page.getByText('Version 0.8.2').waitFor();
        await page.getByRole('button', { name: 'AI Models' }).click();
        await page.locator('#settings-content h2', { hasText: 'AI Models' }).waitFor();
        assert.equal(await page.locator('.nav-item.active').innerText(), 'AI Models');
        await page.getByRole('button', { name: 'General' }).click();
        await page.getByText('Version 0.8.2').waitFor();
        await page.getByRole('button', { name: 'General' }).click();
        await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === 'get_app_version').length === 3);
        assert.equal(await page.locator('#settings-content .settings-page').count(), 1);
        await page.close();
    });

    test('an inline script or handler whose hash is not listed does not run', async () => {
        const { page } = await open('/');
        await page.getByText('Version 0.8.2').waitFor();
        const ran = await page.evaluate(async () => {
            const script = document.createElement('script');
            script.textContent = 'window.__injected = true;';
            document.body.appendChild(script);
            const button = document.createElement('button');
            button.setAttribute('onclick', 'window.__clicked = true');
            document.body.appendChild(button);
            button.click();
            await new Promise((r) => setTimeout(r, 100));
            return [window.__injected === true, window.__clicked === true];
        });
        assert.deepEqual(ran, [false, false]);
        assert.ok((await violations(page)).some((d) => d.startsWith('script-src')));
        await page.close();
    });

    test('requests to another origin are refused', async () => {
        const { page } = await open('/');
        const outcome = await page.evaluate(async (other) => {
            try {
                await fetch(other);
                return 'sent';
            } catch {
                return 'refused';
            }
        }, base.replace('127.0.0.1', 'localhost') + '/index.html');
        assert.equal(outcome, 'refused');
        assert.ok((await violations(page)).includes('connect-src'));
        await page.close();
    });

    test('a missing fragment is a 404; a missing page falls back to the main page', async () => {
        const { page } = await open('/');
        const [fragment, pageLoad] = await page.evaluate(async () => {
            const a = await fetch('pages/settings/nothing.html', { headers: { 'HX-Request': 'true' } });
            const b = await fetch('pages/settings/nothing.html');
            return [a.status, [b.status, (await b.text()).includes('<title>Scrivlet')]];
        });
        assert.equal(fragment, 404);
        assert.deepEqual(pageLoad, [200, true]);
        await page.close();
    });

    test('the hotkey bridge turns hotkey events into recording commands', async () => {
        const cases = [
            {
                name: 'start, then stop',
                replies: {},
                events: ['hotkey-start-recording', 'hotkey-stop-recording'],
                expected: [
                    ['start_hotkey_recording', {}], ['update_tray_icon', { recording: true }],
                    ['stop_hotkey_recording', {}], ['update_tray_icon', { recording: false }],
                ],
            },
            {
                name: 'a failed start leaves the tray alone',
                replies: { start_hotkey_recording: { error: 'poisoned lock: another task failed inside' } },
                events: ['hotkey-start-recording'],
                expected: [['start_hotkey_recording', {}]],
            },
            {
                name: 'a failed stop still sets the tray idle',
                replies: { stop_hotkey_recording: { error: 'No audio data recorded' } },
                events: ['hotkey-stop-recording'],
                expected: [['stop_hotkey_recording', {}], ['update_tray_icon', { recording: false }]],
            },
            {
                name: 'a failed tray update after a stop is tried once more',
                replies: { update_tray_icon: { error: 'Tray not found' } },
                events: ['hotkey-stop-recording'],
                expected: [
                    ['stop_hotkey_recording', {}], ['update_tray_icon', { recording: false }],
                    ['update_tray_icon', { recording: false }],
                ],
            },
        ];
        const { page, console } = await open('/');
        await page.getByText('Version 0.8.2').waitFor();
        await page.waitForFunction(() => window.__stub.calls.filter((x) => x.listen).length === 2);
        assert.ok(console.includes('✓ Hotkey listeners registered successfully'));
        for (const c of cases) {
            await page.evaluate((replies) => {
                window.__stub.replies = replies;
                window.__stub.calls.splice(0);
            }, c.replies);
            for (const event of c.events) await page.evaluate((e) => window.__stub.emit(e, null), event);
            const recording = ['start_hotkey_recording', 'stop_hotkey_recording', 'update_tray_icon'];
            const made = (await calls(page)).filter((x) => recording.includes(x.cmd));
            assert.deepEqual(made.map((x) => [x.cmd, x.args]), c.expected, c.name);
        }
        await page.close();
    });

    test('without the host bridge the page renders and the hotkey bridge stands down', async () => {
        const { page, console, errors } = await open('/', {}, { bridge: false });
        await page.locator('.nav-item.active').waitFor();
        await page.waitForFunction(() => document.readyState === 'complete');
        await page.waitForTimeout(100);
        assert.ok(console.some((line) => line.startsWith('⚠️')), console.join('\n'));
        assert.ok(!console.includes('✓ Hotkey listeners registered successfully'));
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('the recording panel listens for the audio level and sizes its meter', async () => {
        const { page, errors } = await open('/recording-overlay/index.html', {});
        assert.deepEqual((await calls(page)).filter((x) => x.listen), [{ listen: 'audio-level' }]);
        await page.evaluate(() => window.__stub.emit('audio-level', 1));
        const size = await page.evaluate(() => {
            const canvas = document.getElementById('waveform');
            return [canvas.clientWidth, canvas.clientHeight];
        });
        assert.deepEqual(size, [61, 40]);
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
