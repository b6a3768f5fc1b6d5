// The first-run welcome modal in headless Chromium with a stub host bridge: when it shows, the
// simulated progress of the base model's download, and the ways out.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    skip, useBrowser, openPage, quietReplies, invocations, setReplies, waitForPending, settle, screenshot,
} from './harness.mjs';

// Each timer step adds round(0.99 * 10) = 10 per cent.
const fullSteps = () => {
    Math.random = () => 0.99;
};

describe('welcome modal', { skip }, () => {
    const env = useBrowser();
    const modal = (page) => page.locator('.welcome-modal-overlay');
    const progress = (page) => page.evaluate(() => {
        const fill = document.querySelector('.progress-bar-fill');
        return [fill.style.width, document.querySelector('.progress-text').textContent];
    });

    async function openWelcome(replies = {}) {
        const session = await openPage(env, '/', { ...quietReplies(), has_any_transcription_model: { value: false }, ...replies },
            { init: fullSteps, clock: true });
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
            await page.waitForTimeout(100);
            assert.equal(await modal(page).isVisible(), shown, JSON.stringify(reply));
            if ('error' in reply) assert.ok(console.some((l) => l.startsWith('Failed to check model status:')));
            if (shown) {
                assert.equal(await page.getByRole('heading', { name: 'Welcome to Scrivlet!' }).isVisible(), true);
                await page.locator('.welcome-icon svg').waitFor();
                await screenshot(page, 'welcome');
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
        assert.equal(await page.getByRole('button', { name: 'Download Now' }).isVisible(), false);
        const seen = [];
        for (let step = 0; step < 12; step++) {
            await page.clock.runFor(500);
            seen.push((await progress(page))[0]);
        }
        assert.deepEqual(seen.slice(0, 10), ['10%', '20%', '30%', '40%', '50%', '60%', '70%', '80%', '90%', '90%']);
        await page.clock.runFor(60000);
        assert.deepEqual(await progress(page), ['90%', '90% complete']);
        await screenshot(page, 'welcome-downloading');

        await settle(page, 'download_model', { value: '/models/ggml-base.bin' });
        await page.getByRole('button', { name: 'Get Started' }).waitFor();
        assert.equal(await page.locator('.download-progress-section').isVisible(), false);
        assert.equal(await page.getByRole('button', { name: 'Go to Settings' }).isVisible(), false);
        await page.getByRole('button', { name: 'Get Started' }).click();
        await modal(page).waitFor({ state: 'hidden' });
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('a failed download shows the error; a second attempt starts from 0 with one timer', async () => {
        const { page } = await openWelcome({ download_model: { error: 'Failed to download model: HTTP 500' } });
        await page.getByRole('button', { name: 'Download Now' }).click();
        await page.locator('.error-message').getByText('Download failed: Failed to download model: HTTP 500').waitFor();
        assert.equal(await page.locator('.download-progress-section').isVisible(), false);
        assert.equal(await page.getByRole('button', { name: 'Download Now' }).isEnabled(), true);
        await page.clock.runFor(2000);

        await setReplies(page, { download_model: { pending: true } });
        await page.getByRole('button', { name: 'Download Now' }).click();
        await waitForPending(page, 'download_model');
        assert.equal(await page.locator('.error-message').isVisible(), false);
        assert.deepEqual(await progress(page), ['0%', '0% complete']);
        await page.clock.runFor(500);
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
        await page.clock.runFor(1000);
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
        assert.equal(await modal(page).isVisible(), false);
        assert.equal(await page.locator('.nav-item.active').innerText(), 'General');
        assert.equal(await page.locator('#app-container .app-layout').count(), 1);
        assert.deepEqual(await invocations(page, 'download_model'), []);
        assert.deepEqual(errors, []);
        await page.close();
    });
});
