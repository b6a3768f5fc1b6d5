// The main page shell, its navigation and policy, the hotkey bridge and the recording panel in
// headless Chromium, served from the real asset table with a stub of the host bridge.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    skip, useBrowser, openPage, quietReplies, calls, violations, invocations, screenshot, startCapture,
} from './harness.mjs';

describe('pages', { skip }, () => {
    const env = useBrowser();
    const open = (pagePath, replies = quietReplies(), options = {}) => openPage(env, pagePath, replies, options);

    const versionShown = (page) => page.locator('.version-number-inline', { hasText: '0.8.2' }).waitFor();

    test('the main page loads the settings view under its policy', async () => {
        const { page, errors } = await open('/');
        await versionShown(page);
        assert.equal(await page.title(), 'Scrivlet - Local Meeting Transcription');
        await page.locator('.nav-item svg.nav-icon').first().waitFor();
        assert.equal(await page.locator('.nav-item.active').innerText(), 'General');
        assert.equal(await page.evaluate(() => typeof reinitializeLucideIcons), 'function');
        assert.equal(await page.locator('.welcome-modal-overlay').isVisible(), false);
        await screenshot(page, 'general');
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('navigation loads each page into the card, reloading the current one afresh', async () => {
        const { page, errors } = await open('/');
        await versionShown(page);
        await page.getByRole('button', { name: 'AI Models' }).click();
        await page.locator('#model-management-section').waitFor();
        assert.equal(await page.locator('.nav-item.active').innerText(), 'AI Models');
        assert.equal(await page.locator('#general-section').count(), 0);
        await screenshot(page, 'models');

        await page.getByRole('button', { name: 'General' }).click();
        await versionShown(page);
        // An unfinished capture is discarded when the page is reloaded.
        await startCapture(page);
        await page.keyboard.down('ShiftLeft');
        await page.keyboard.up('ShiftLeft');
        assert.equal(await page.inputValue('#dictation-hotkey-input'), 'Left Shift');
        await page.getByRole('button', { name: 'General' }).click();
        await page.waitForFunction(() => window.__stub.calls.filter((c) => c.cmd === 'get_app_version').length === 3);
        await page.waitForFunction(() => document.getElementById('dictation-hotkey-input').value === 'Right Command + Option');
        assert.equal(await page.locator('#settings-content #general-section').count(), 1);
        await page.getByRole('button', { name: 'Change' }).waitFor();
        assert.equal((await invocations(page, 'get_hotkey_description')).length, 3);
        assert.equal((await invocations(page, 'set_hotkey_config')).length, 0);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('only field text can be selected', async () => {
        const { page } = await open('/');
        await versionShown(page);
        const selectable = await page.evaluate(() => [
            getComputedStyle(document.querySelector('#general-section h2')).userSelect,
            getComputedStyle(document.querySelector('#dictation-hotkey-input')).userSelect,
        ]);
        assert.deepEqual(selectable, ['none', 'text']);
        await page.close();
    });

    test('an inline script or handler whose hash is not listed does not run', async () => {
        const { page } = await open('/');
        await versionShown(page);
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
        }, env.base.replace('127.0.0.1', 'localhost') + '/index.html');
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
        await versionShown(page);
        await page.waitForFunction(() => window.__stub.calls.filter((x) => x.listen && x.listen.startsWith('hotkey-')).length === 2);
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

    // The meter's bar heights in CSS pixels, oldest first.
    const barHeights = (page) => page.evaluate(() =>
        [...document.querySelectorAll('#level-meter .level-bar')].map((bar) => bar.getBoundingClientRect().height));

    // The panel says what happens in place of the meter: "Transcribing…" for as long as it takes,
    // a failure or the paste hint for a while, after which it hides itself; a recording starting
    // meanwhile brings the meter back and keeps the panel.
    test('the recording panel shows its states, and hides itself after a failure or a hint', async () => {
        const { page, errors } = await open('/recording-overlay/index.html', {}, { viewport: { width: 150, height: 40 } });
        const state = () => page.evaluate(() => {
            const shown = (id) => getComputedStyle(document.getElementById(id)).display !== 'none';
            return [document.body.dataset.state, shown('hint'), document.getElementById('hint').textContent, shown('level-meter')];
        });
        const hides = async () => (await calls(page)).filter((c) => c.cmd === 'hide_recording_overlay').length;
        const emit = (name, payload) => page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]);

        await emit('panel-state', { state: 'transcribing' });
        assert.deepEqual(await state(), ['transcribing', true, 'Transcribing…', false]);
        await emit('panel-state', { state: 'failed', message: 'No microphone' });
        assert.deepEqual(await state(), ['failed', true, 'No microphone', false]);
        await page.waitForTimeout(5000);
        assert.equal(await hides(), 0, 'a failure stays up longer than a hint');
        await page.waitForTimeout(1500);
        assert.equal(await hides(), 1);
        assert.equal((await state())[3], true);

        await emit('panel-state', { state: 'transcribing' });
        await page.waitForTimeout(6500);
        assert.equal(await hides(), 1, 'the panel hid itself while transcribing');

        await emit('paste-hint', 'Press Ctrl+V to paste');
        assert.deepEqual(await state(), ['hint', true, 'Press Ctrl+V to paste', false]);
        await page.waitForTimeout(4500);
        assert.equal(await hides(), 2);

        await emit('paste-hint', 'Press Ctrl+V to paste');
        await emit('panel-state', { state: 'recording' });
        await page.waitForTimeout(4500);
        assert.equal(await hides(), 2);
        assert.deepEqual(await state(), ['recording', false, '', true]);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('the recording panel meter shows the levels it is sent, and only those', async () => {
        const { page, errors } = await open('/recording-overlay/index.html', {}, { viewport: { width: 150, height: 40 } });
        assert.deepEqual((await calls(page)).filter((x) => x.listen), [{ listen: 'paste-hint' }, { listen: 'panel-state' }, { listen: 'audio-level' }]);
        const flat = await barHeights(page);
        assert.equal(flat.length, 24);
        assert.ok(flat.every((h) => h >= 1 && h <= 3), `flat bars ${flat}`);

        // [levels sent, expected height of the newest bars in px of 24]
        const cases = [
            [[0.5, 0.5], 13],
            [[1], 24],
            [[5], 24],             // above 1: full height
            [['loud', NaN], 24],   // not a number: nothing moves
            [[0], 2],
        ];
        for (const [levels, want] of cases) {
            for (const level of levels) await page.evaluate((l) => window.__stub.emit('audio-level', l), level);
            const heights = await barHeights(page);
            assert.ok(Math.abs(heights[23] - want) <= 1, `after ${levels}: newest bar ${heights[23]}px`);
        }
        // Each level moves the meter one bar to the left: the history of the table above.
        const heights = await barHeights(page);
        assert.deepEqual(heights.slice(18).map(Math.round), [2, 13, 13, 24, 24, 2]);
        // Nothing animates on its own.
        await page.waitForTimeout(300);
        assert.deepEqual(await barHeights(page), heights);
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

});
