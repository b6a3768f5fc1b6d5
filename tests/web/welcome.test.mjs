// The first-run welcome modal in headless Chromium with a stub host bridge: when it shows, the
// simulated progress of the base model's download, and the ways out.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    skip, useBrowser, openPage, quietReplies, invocations, setReplies, waitForPending, settle, screenshot, violations,
} from './harness.mjs';

// The progress timer under the test's hand: each step adds round(0.99 * 10) = 10 per cent, and
// intervals run only when window.__intervals.step() is called.
function controlledProgress() {
    Math.random = () => 0.99;
    const live = new Map();
    let next = 1;
    window.setInterval = (fn, ms) => {
        live.set(next, { fn, ms });
        return next++;
    };
    window.clearInterval = (id) => live.delete(id);
    window.__intervals = {
        periods: () => [...live.values()].map((t) => t.ms),
        step: () => [...live.values()].forEach((t) => t.fn()),
    };
}

describe('welcome modal', { skip }, () => {
    const env = useBrowser();
    const modal = (page) => page.locator('.welcome-modal-overlay');
    const timers = (page) => page.evaluate(() => window.__intervals.periods());
    const step = (page, n = 1) => page.evaluate((count) => {
        for (let i = 0; i < count; i++) window.__intervals.step();
    }, n);
    const progress = (page) => page.evaluate(() => {
        const fill = document.querySelector('.progress-bar-fill');
        return [fill.style.width, document.querySelector('.progress-text').textContent];
    });

    async function openWelcome(replies = {}) {
        const session = await openPage(env, '/', { ...quietReplies(), has_any_transcription_model: { value: false }, ...replies },
            { init: controlledProgress });
        await modal(session.page).waitFor();
        return session;
    }

    test('shown only when the program reports no transcription model', async () => {
        const cases = [
            [{ value: true }, false],
            [{ error: 'Failed to load transcription models: bad catalogue' }, false],
            [{ value: false }, true],
        ];
        for (const [reply, shown] of cases) {
            const { page, console, errors } = await openPage(env, '/', { ...quietReplies(), has_any_transcription_model: reply });
            await page.locator('#general-section').waitFor();
            await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'has_any_transcription_model'));
            // The page reveals the modal one animation frame after the answer.
            if (shown) await modal(page).waitFor();
            else await page.waitForTimeout(100);
            assert.equal(await modal(page).isVisible(), shown, JSON.stringify(reply));
            if ('error' in reply) assert.ok(console.some((l) => l.startsWith('Failed to check model status:')));
            if (shown) {
                assert.equal(await page.getByRole('heading', { name: 'Welcome to Scrivlet!' }).isVisible(), true);
                await page.locator('.welcome-icon svg').waitFor();
                await screenshot(page, 'welcome');
                assert.deepEqual(await violations(page), []);
            }
            assert.deepEqual(errors, []);
            await page.close();
        }
    });

    test('download: progress rests at 90% until the model arrives, then Get Started', async () => {
        const { page, errors } = await openWelcome({ download_model: { pending: true } });
        await page.getByRole('button', { name: 'Download Now' }).click();
        await waitForPending(page, 'download_model');
        assert.deepEqual(await invocations(page, 'download_model'), [['download_model', { modelName: 'ggml-base.bin' }]]);
        assert.deepEqual(await progress(page), ['0%', '0% complete']);
        assert.deepEqual(await timers(page), [500]);
        await page.getByRole('button', { name: 'Download Now' }).waitFor({ state: 'hidden' });
        const seen = [];
        for (let i = 0; i < 10; i++) {
            await step(page);
            seen.push((await progress(page))[0]);
        }
        assert.deepEqual(seen, ['10%', '20%', '30%', '40%', '50%', '60%', '70%', '80%', '90%', '90%']);
        await step(page, 100);
        assert.deepEqual(await progress(page), ['90%', '90% complete']);
        await screenshot(page, 'welcome-downloading');

        await settle(page, 'download_model', { value: '/models/ggml-base.bin' });
        await page.getByRole('button', { name: 'Get Started' }).waitFor();
        assert.deepEqual(await timers(page), []);
        await page.locator('.download-progress-section').waitFor({ state: 'hidden' });
        await page.getByRole('button', { name: 'Go to Settings' }).waitFor({ state: 'hidden' });
        await page.getByRole('button', { name: 'Get Started' }).click();
        await modal(page).waitFor({ state: 'hidden' });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('a failed download shows the error; a second attempt starts from 0 with one timer', async () => {
        const { page } = await openWelcome({ download_model: { error: 'Failed to download model: HTTP 500' } });
        await page.getByRole('button', { name: 'Download Now' }).click();
        await page.locator('.error-message').getByText('Download failed: Failed to download model: HTTP 500').waitFor();
        await page.locator('.download-progress-section').waitFor({ state: 'hidden' });
        assert.equal(await page.getByRole('button', { name: 'Download Now' }).isEnabled(), true);
        assert.deepEqual(await timers(page), []);

        await setReplies(page, { download_model: { pending: true } });
        await page.getByRole('button', { name: 'Download Now' }).click();
        await waitForPending(page, 'download_model');
        await page.locator('.error-message').waitFor({ state: 'hidden' });
        assert.deepEqual(await progress(page), ['0%', '0% complete']);
        assert.deepEqual(await timers(page), [500]);
        await step(page);
        assert.deepEqual(await progress(page), ['10%', '10% complete']);
        await page.close();
    });

    test('Escape hides the modal, also during a download, which still completes', async () => {
        const { page, errors } = await openWelcome({ download_model: { pending: true } });
        await page.getByRole('button', { name: 'Download Now' }).click();
        await waitForPending(page, 'download_model');
        await page.keyboard.press('Escape');
        await modal(page).waitFor({ state: 'hidden' });
        await settle(page, 'download_model', { value: '/models/ggml-base.bin' });
        await page.waitForFunction(() => window.__intervals.periods().length === 0);
        assert.equal(await modal(page).isVisible(), false);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('Go to Settings hides the modal and brings the settings view back to General', async () => {
        const { page, errors } = await openWelcome();
        await page.keyboard.press('Escape');
        await page.getByRole('button', { name: 'AI Models' }).click();
        await page.locator('#model-management-section').waitFor();
        // Shown again for the test's sake, as at first load.
        await page.evaluate(() => {
            Alpine.$data(document.querySelector('.welcome-modal-overlay')).showModal = true;
        });
        await page.getByRole('button', { name: 'Go to Settings' }).click();
        await page.locator('#general-section').waitFor();
        await modal(page).waitFor({ state: 'hidden' });
        assert.equal(await page.locator('.nav-item.active').innerText(), 'General');
        assert.equal(await page.locator('#app-container .app-layout').count(), 1);
        assert.deepEqual(await invocations(page, 'download_model'), []);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
