// Shared by the page tests: the real asset table served by a small program, headless Chromium,
// and a stub of the host bridge injected before the page's own scripts that records every call
// and answers from a script the test can change at any time.
import { before, after } from 'node:test';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const chromiumPath = '/usr/bin/chromium';
const serverPath = process.env.SCRIVLET_ASSET_SERVER;

let chromium = null;
try {
    ({ chromium } = createRequire(path.join(root, 'web', 'package.json'))('playwright-core'));
} catch {
    // reported through `skip` below
}

// Reason to skip the page tests, or false.
export const skip = !chromium ? 'playwright-core is not installed (npm ci in web/)'
    : !existsSync(chromiumPath) ? 'chromium is not installed'
    : !serverPath ? 'SCRIVLET_ASSET_SERVER is not set'
    : false;

// Runs in the page. `replies` maps a command to one of
//   { value }                       resolves with value
//   { error }                       rejects with the error text
//   { pending: true }               stays open until window.__stub.settle(cmd, { value } | { error })
//   { by: 'argKey', values: {...} } picks one of the above by an argument's value
// Commands without a reply resolve with null. window.__stub.replies may be replaced later.
function installStubBridge(replies) {
    const calls = [];
    const handlers = [];
    const violations = [];
    const pending = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));

    function answer(reply, cmd) {
        if (!reply) return Promise.resolve(null);
        if ('pending' in reply) return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
        if ('error' in reply) return Promise.reject(reply.error);
        return Promise.resolve(reply.value);
    }

    window.__SCRIVLET__ = {
        core: {
            invoke(cmd, args) {
                calls.push({ cmd, args });
                let reply = window.__stub.replies[cmd];
                if (reply && 'by' in reply) reply = reply.values[args[reply.by]];
                return answer(reply, cmd);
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
            await Promise.all(handlers.filter((h) => h.event === event).map((h) => h.handler({ event, payload })));
        },
        pendingCount(cmd) {
            return pending.filter((p) => p.cmd === cmd).length;
        },
        settle(cmd, outcome) {
            const at = pending.findIndex((p) => p.cmd === cmd);
            const [p] = pending.splice(at, 1);
            if ('error' in outcome) p.reject(outcome.error);
            else p.resolve(outcome.value);
        },
    };
}

// Starts the asset server and the browser once per test file.
export function useBrowser() {
    const env = { base: null, browser: null };
    let server;
    before(async () => {
        if (skip) return;
        server = spawn(serverPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
        const line = await new Promise((resolve, reject) => {
            readline.createInterface({ input: server.stdout }).once('line', resolve);
            server.once('exit', () => reject(new Error('asset server exited')));
        });
        env.base = `http://127.0.0.1:${line.split(' ')[1]}`;
        // With a display (the tests run under Xvfb) the browser runs headed: in headless mode this
        // playwright-core with Debian's Chromium runs animation frames at a few per second while
        // a CSS animation plays, which starves the recording panel's meter.
        // A private home and no background services: the browser writes nothing of the user's
        // and makes no look-ups of its own (this machine's network is closed anyway).
        const home = mkdtempSync(path.join(os.tmpdir(), 'scrivlet-chromium-'));
        env.browserHome = home;
        env.browser = await chromium.launch({
            executablePath: chromiumPath, headless: !process.env.DISPLAY, timeout: 60000,
            args: ['--no-sandbox', '--no-first-run', '--disable-background-networking', '--disable-component-update',
                   '--disable-sync', '--disable-quic', '--disable-domain-reliability', '--disable-breakpad'],
            env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
                   XDG_CACHE_HOME: path.join(home, 'cache') },
        });
    });
    after(async () => {
        if (env.browser) await env.browser.close();
        if (env.browserHome) rmSync(env.browserHome, { recursive: true, force: true });
        if (server) server.kill();
    });
    return env;
}

// Replies that let the main page load quietly: a model present, so no welcome modal.
export const quietReplies = () => ({
    get_app_version: { value: '0.8.2' },
    get_hotkey_description: { value: 'Right Command + Option' },
    has_any_transcription_model: { value: true },
});

// Opens a page with the stub bridge. Dialogs (alert, confirm) are recorded in `dialogs`; a
// confirm is answered with `session.confirmAnswer`. `init` runs in the page before its scripts.
export async function openPage(env, pagePath, replies = quietReplies(), options = {}) {
    const { bridge = true, viewport = { width: 1200, height: 800 }, deviceScaleFactor = 1, init = null } = options;
    const page = await env.browser.newPage({ viewport, deviceScaleFactor });
    page.setDefaultTimeout(15000);
    const session = { page, errors: [], console: [], dialogs: [], confirmAnswer: true };
    page.on('pageerror', (e) => session.errors.push(String(e)));
    page.on('console', (m) => session.console.push(m.text()));
    page.on('dialog', async (dialog) => {
        session.dialogs.push({ type: dialog.type(), message: dialog.message() });
        if (dialog.type() === 'confirm' && !session.confirmAnswer) await dialog.dismiss();
        else await dialog.accept();
    });
    if (init) await page.addInitScript(init);
    if (bridge) await page.addInitScript(installStubBridge, replies);
    await page.goto(env.base + pagePath);
    return session;
}

export const calls = (page) => page.evaluate(() => window.__stub.calls);
export const violations = (page) => page.evaluate(() => window.__stub.violations);
export const setReplies = (page, replies) => page.evaluate((r) => Object.assign(window.__stub.replies, r), replies);
export const clearCalls = (page) => page.evaluate(() => window.__stub.calls.splice(0));

// Invocations of the given commands, as [command, args] pairs.
export async function invocations(page, ...commands) {
    return (await calls(page)).filter((c) => commands.includes(c.cmd)).map((c) => [c.cmd, c.args]);
}

export async function waitForPending(page, cmd, count = 1) {
    await page.waitForFunction(([c, n]) => window.__stub.pendingCount(c) === n, [cmd, count]);
}

export const settle = (page, cmd, outcome) => page.evaluate(([c, o]) => window.__stub.settle(c, o), [cmd, outcome]);

// Waits until the page has shown `count` dialogs.
export async function waitForDialogs(session, count) {
    for (let i = 0; i < 300 && session.dialogs.length < count; i++) await session.page.waitForTimeout(20);
    return session.dialogs.map((d) => d.message);
}

// Saves a screenshot when SCRIVLET_SCREENSHOT_DIR names a folder (for looking at the layout).
export async function screenshot(page, name) {
    const dir = process.env.SCRIVLET_SCREENSHOT_DIR;
    if (dir) await page.screenshot({ path: path.join(dir, `${name}.png`) });
}

// Clicks "Change" on the General page and waits until the hotkey field has the focus, which
// the page gives it once it has updated.
export async function startCapture(page) {
    await page.getByRole('button', { name: 'Change' }).click();
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'dictation-hotkey-input');
}
