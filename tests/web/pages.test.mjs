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

    // Watches the meter for `ms` and reports the tallest bar in CSS pixels, the drawing buffer's
    // size and how far the tallest bar sat from the vertical middle.
    function watchMeter(page, ms) {
        return page.evaluate((duration) => new Promise((resolve) => {
            const canvas = document.getElementById('waveform');
            const context = canvas.getContext('2d');
            const dpr = canvas.width / canvas.clientWidth;
            const end = performance.now() + duration;
            let tallest = 0;
            let offCentre = 0;
            function look() {
                const { data, width, height } = context.getImageData(0, 0, canvas.width, canvas.height);
                let first = -1;
                let last = -1;
                for (let y = 0; y < height; y++) {
                    for (let x = 0; x < width; x++) {
                        if (data[(y * width + x) * 4 + 3] > 127) {
                            if (first < 0) first = y;
                            last = y;
                            break;
                        }
                    }
                }
                if (first >= 0) {
                    tallest = Math.max(tallest, (last - first + 1) / dpr);
                    offCentre = Math.max(offCentre, Math.abs((first + last + 1) / 2 - height / 2) / dpr);
                }
                if (performance.now() < end) requestAnimationFrame(look);
                else resolve({ tallest, offCentre, buffer: [canvas.width, canvas.height] });
            }
            requestAnimationFrame(look);
        }), ms);
    }

    // The random part of each bar's target at its largest, so the bounds below are tight.
    const steadyRandom = () => {
        Math.random = () => 0.999;
    };

    test('the recording panel meter follows the audio level', async () => {
        const { page, errors } = await open('/recording-overlay/index.html', {},
            { init: steadyRandom, viewport: { width: 150, height: 40 } });
        assert.deepEqual((await calls(page)).filter((x) => x.listen), [{ listen: 'paste-hint' }, { listen: 'audio-level' }]);
        const size = await page.evaluate(() => {
            const canvas = document.getElementById('waveform');
            return [canvas.clientWidth, canvas.clientHeight];
        });
        assert.deepEqual(size, [61, 40]);

        // [payload, smallest and largest expected height of the tallest bar, in px of 40]
        const levels = [
            [null, 9, 13],     // no level yet: random part only, under 30%
            [0, 9, 13],
            [0.5, 22, 27],     // 0.3 + 0.35
            [1, 37, 40],       // full height at the crests
            [5, 40, 40],       // above 1: clipped by the canvas
            ['loud', 40, 40],  // not a number: the last level stays
            [0, 9, 13],
        ];
        for (const [level, low, high] of levels) {
            if (level !== null) await page.evaluate((l) => window.__stub.emit('audio-level', l), level);
            await page.waitForTimeout(600);
            const { tallest, offCentre } = await watchMeter(page, 1500);
            assert.ok(tallest >= low && tallest <= high, `level ${level}: tallest bar ${tallest}px`);
            assert.ok(offCentre <= 1, `level ${level}: bars ${offCentre}px off the middle`);
            if (level === 1) await screenshot(page, 'panel');
        }
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('on a display of pixel ratio 2 the meter draws into a buffer twice its size', async () => {
        const { page, errors } = await open('/recording-overlay/index.html', {},
            { init: steadyRandom, deviceScaleFactor: 2 });
        await page.evaluate(() => window.__stub.emit('audio-level', 1));
        await page.waitForTimeout(600);
        const { tallest, buffer } = await watchMeter(page, 1500);
        assert.deepEqual(buffer, [122, 80]);
        assert.ok(tallest >= 37 && tallest <= 40, `tallest bar ${tallest}px`);
        assert.deepEqual(errors, []);
        await page.close();
    });

});
