// The General and AI Models settings pages in headless Chromium with a stub host bridge: the
// commands each control sends, what the page shows of their answers and of their failures.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
    skip, useBrowser, openPage, quietReplies, invocations, setReplies, clearCalls, waitForPending, settle,
    waitForDialogs, screenshot, violations, startCapture,
} from './harness.mjs';

const field = (page) => page.inputValue('#dictation-hotkey-input');
const hint = (page) => page.locator('#dictation-hotkey-hint');

describe('general page', { skip }, () => {
    const env = useBrowser();

    async function openGeneral(replies = {}) {
        const session = await openPage(env, '/', { ...quietReplies(), ...replies });
        await session.page.locator('#general-section').waitFor();
        await session.page.waitForFunction(() => document.getElementById('dictation-hotkey-input').value !== 'Loading...');
        return session;
    }

    test('captures a key combination and saves it', async () => {
        // [keys pressed (down, then all up), way of saving, keys sent, description sent]
        const cases = [
            [['MetaRight', 'AltRight'], 'Enter', ['Right Super', 'Alt'], 'Right Super + Alt'],
            [['ShiftLeft', 'ShiftRight'], 'Save', ['Right Shift'], 'Right Shift'],
            [['AltLeft'], 'Save', ['Alt'], 'Alt'],
            [['MetaRight', 'KeyA'], 'Save', ['Right Super', 'A'], 'Right Super + A'],
            [['MetaRight', 'KeyA', 'ShiftRight'], 'Save', ['Right Super', 'Right Shift'], 'Right Super + Right Shift'],
            [['ControlLeft', 'ControlRight', 'MetaLeft', 'Digit1'], 'Enter',
                ['Left Super', 'Right Control', '1'], 'Left Super + Right Control + 1'],
        ];
        const { page, errors } = await openGeneral({ get_hotkey_description: { value: 'Right Super + Alt' } });
        assert.equal(await field(page), 'Right Super + Alt');
        await hint(page).waitFor({ state: 'hidden' });
        for (const [keys, save, sentKeys, description] of cases) {
            await clearCalls(page);
            await startCapture(page);
            assert.equal(await field(page), 'Press and hold your keys...');
            await hint(page).getByText('Press and hold the key combination, then click "Save" or press Enter').waitFor();
            for (const key of keys) await page.keyboard.down(key);
            for (const key of [...keys].reverse()) await page.keyboard.up(key);
            // Releasing keys keeps them in the combination.
            assert.equal(await field(page), description, keys.join(','));
            if (save === 'Enter') await page.keyboard.press('Enter');
            else await page.getByRole('button', { name: 'Save' }).click();
            await hint(page).getByText('Hotkey saved! Changes take effect immediately.').waitFor();
            assert.deepEqual(await invocations(page, 'set_hotkey_config'),
                [['set_hotkey_config', { description, keys: sentKeys }]], keys.join(','));
            // The page reveals the button one animation frame after the capture ends.
            await page.getByRole('button', { name: 'Change' }).waitFor();
        }
        await screenshot(page, 'general-saved');
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('a letter needs a modifier; nothing recorded saves nothing', async () => {
        const { page } = await openGeneral({ get_hotkey_description: { value: 'Left Control + K' } });
        // Keys typed outside a capture are ignored.
        await page.focus('#dictation-hotkey-input');
        await page.keyboard.press('ShiftLeft');
        assert.equal(await field(page), 'Left Control + K');

        await startCapture(page);
        await page.keyboard.press('KeyQ');
        assert.equal(await field(page), 'Press and hold your keys...');
        await page.getByRole('button', { name: 'Save' }).click();
        await hint(page).getByText('No keys recorded. Please try again.').waitFor();
        assert.equal(await field(page), 'Right Super + Alt');
        assert.deepEqual(await invocations(page, 'set_hotkey_config'), []);
        await page.close();
    });

    test('a modifier let go before the combination is not part of it', async () => {
        const { page } = await openGeneral();
        await startCapture(page);
        await page.keyboard.press('ShiftLeft');
        for (const key of ['ControlLeft', 'AltLeft', 'KeyD']) await page.keyboard.down(key);
        assert.equal(await field(page), 'Left Control + Alt + D');
        for (const key of ['KeyD', 'AltLeft', 'ControlLeft']) await page.keyboard.up(key);
        await page.keyboard.press('Enter');
        assert.deepEqual(await invocations(page, 'set_hotkey_config'),
            [['set_hotkey_config', { description: 'Left Control + Alt + D', keys: ['Left Control', 'Alt', 'D'] }]]);
        await page.close();
    });

    test('the hotkey in force on this desktop is shown, and again after a change', async () => {
        // A desktop that keeps its own shortcut (KDE): the page says so, and a save says what it did.
        const routes = (trigger, saved) => ({
            session: 'KDE (Wayland)',
            hotkey: [{ name: 'desktop shortcut (KDE)', trigger, advice: '', problem: '' }],
            paste: { name: 'remote-desktop portal', trigger: '', advice: '', problem: '' },
            clipboard: { name: 'Wayland data control', trigger: '', advice: '', problem: '' },
            unavailable: [],
            hotkey_note: { use: 'Hold it.', desktop: `In Wayland windows: ${trigger}.`, saved },
        });
        const { page } = await openGeneral({ get_dictation_routes: { value: routes('Meta+Alt+Space', '') } });
        const desktop = page.locator('#dictation-routes');
        await desktop.getByText('Hotkey: desktop shortcut (KDE) (Meta+Alt+Space)').waitFor();
        assert.equal(await page.locator('#dictation-hotkey-use').innerText(), 'Hold it.');
        assert.equal(await page.locator('#dictation-hotkey-desktop').innerText(), 'In Wayland windows: Meta+Alt+Space.');

        await setReplies(page, { get_dictation_routes: { value: routes('Meta+Ctrl+D', 'Saved for X11 windows.') } });
        await startCapture(page);
        await page.keyboard.down('ControlLeft');
        await page.keyboard.press('KeyD');
        await page.keyboard.up('ControlLeft');
        await page.keyboard.press('Enter');
        await hint(page).getByText('Saved for X11 windows.').waitFor();
        await desktop.getByText('Hotkey: desktop shortcut (KDE) (Meta+Ctrl+D)').waitFor();
        assert.equal(await page.locator('#dictation-hotkey-desktop').innerText(), 'In Wayland windows: Meta+Ctrl+D.');
        await page.close();
    });

    test('a refused hotkey shows the error in the hint', async () => {
        const { page } = await openGeneral({ set_hotkey_config: { error: 'No valid keys provided' } });
        await startCapture(page);
        await page.keyboard.down('ShiftLeft');
        await page.keyboard.press('Digit5');
        await page.keyboard.up('ShiftLeft');
        await page.keyboard.press('Enter');
        await hint(page).getByText('Failed to save hotkey: No valid keys provided').waitFor();
        assert.deepEqual(await invocations(page, 'set_hotkey_config'),
            [['set_hotkey_config', { description: 'Left Shift + %', keys: ['Left Shift', '%'] }]]);
        await page.close();
    });

    test('cancel discards the capture and reads the hotkey again', async () => {
        const { page } = await openGeneral({ get_hotkey_description: { value: 'Right Shift + Option' } });
        await startCapture(page);
        await page.keyboard.press('ControlRight');
        await page.getByRole('button', { name: 'Cancel' }).click();
        await page.waitForFunction(() => document.getElementById('dictation-hotkey-input').value === 'Right Shift + Option');
        assert.equal(await hint(page).innerText(), 'Recording cancelled');
        assert.equal((await invocations(page, 'get_hotkey_description')).length, 2);
        assert.deepEqual(await invocations(page, 'set_hotkey_config'), []);
        await page.getByRole('button', { name: 'Save' }).waitFor({ state: 'hidden' });

        // A slow read begun by Cancel does not overwrite a capture started meanwhile.
        await setReplies(page, { get_hotkey_description: { pending: true } });
        await startCapture(page);
        await page.getByRole('button', { name: 'Cancel' }).click();
        await waitForPending(page, 'get_hotkey_description');
        await startCapture(page);
        await settle(page, 'get_hotkey_description', { value: 'Right Shift + Option' });
        await page.keyboard.press('AltLeft');
        assert.equal(await field(page), 'Alt');
        await page.close();
    });

    test('the hotkey is paused only while the field can capture keys', async () => {
        const paused = async (page) => (await invocations(page, 'set_hotkey_paused')).map(([, args]) => args.paused);
        const { page } = await openGeneral();
        // A page loaded anew holds no capture.
        assert.deepEqual(await paused(page), [false]);
        for (const end of ['Escape', 'Enter', 'focus leaves the field']) {
            await clearCalls(page);
            await startCapture(page);
            assert.equal((await paused(page))[0], true, end);
            await page.keyboard.press('ControlRight');
            if (end === 'focus leaves the field') {
                await page.locator('h3').first().click();
                await page.waitForFunction(() => document.activeElement.id !== 'dictation-hotkey-input');
                assert.equal((await paused(page)).at(-1), false, 'the hotkey works while keys cannot reach the field');
                await page.getByRole('button', { name: 'Cancel' }).click();
            } else {
                await page.keyboard.press(end);
            }
            await page.getByRole('button', { name: 'Change' }).waitFor();
            assert.equal((await paused(page)).at(-1), false, end);
        }
        // Escape discards what was pressed: nothing is saved.
        await clearCalls(page);
        await startCapture(page);
        await page.keyboard.press('ControlRight');
        await page.keyboard.press('Escape');
        await hint(page).getByText('Recording cancelled').waitFor();
        assert.deepEqual(await invocations(page, 'set_hotkey_config'), []);
        await page.close();
    });

    test('an unreadable hotkey shows the default and a hint', async () => {
        const { page, console } = await openGeneral({ get_hotkey_description: { error: 'poisoned lock' } });
        assert.equal(await field(page), 'Right Super + Alt');
        assert.equal(await hint(page).innerText(), 'Failed to load hotkey configuration');
        assert.ok(console.some((line) => line.startsWith('Failed to load hotkey:')));
        await page.close();
    });

    test('the version is read at load and kept when unreadable', async () => {
        for (const [reply, shown] of [[{ value: '0.8.2' }, '0.8.2'], [{ error: 'no' }, '0.2.0']]) {
            const { page } = await openGeneral({ get_app_version: reply });
            await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'get_app_version'));
            await page.locator('.version-number-inline', { hasText: shown }).waitFor();
            await page.close();
        }
    });

    test('update check: up to date, available with notes, failure', async () => {
        const session = await openGeneral();
        const { page } = session;
        const upToDate = page.locator('.badge-success');
        const available = page.locator('.badge-warning');
        const details = page.locator('.update-details-card');
        const check = page.locator('.update-actions-inline .btn');

        await setReplies(page, { check_for_updates: { pending: true } });
        await check.click();
        await waitForPending(page, 'check_for_updates');
        assert.equal(await check.innerText(), 'Checking...');
        assert.equal(await check.isDisabled(), true);
        await settle(page, 'check_for_updates', { value: { status: 'upToDate', current_version: '0.8.3' } });
        await upToDate.getByText('Up to date').waitFor();
        assert.equal(await page.locator('.version-number-inline').innerText(), '0.8.3');
        assert.equal(await check.innerText(), 'Check for Updates');

        const notes = '## Fixes\n<b>bold</b> **not rendered**';
        await setReplies(page, {
            check_for_updates: {
                value: {
                    status: 'available',
                    info: { version: '0.9.0', current_version: '0.8.3', body: notes, date: null },
                },
            },
        });
        await check.click();
        await available.getByText('Update available').waitFor();
        await upToDate.waitFor({ state: 'hidden' });
        assert.equal(await details.locator('.update-detail-row').innerText(), 'Version 0.9.0 is available');
        assert.equal(await details.locator('.update-notes').innerText(), notes);
        assert.equal(await details.locator('b').count(), 0);
        await screenshot(page, 'general-update');
        await available.click();
        await details.waitFor({ state: 'hidden' });
        await available.click();
        await details.waitFor({ state: 'visible' });

        await setReplies(page, { check_for_updates: { error: 'Failed to check for updates: offline' } });
        await check.click();
        assert.deepEqual(await waitForDialogs(session, 1),
            ['Failed to check for updates: offline']);
        await page.waitForFunction(() => !document.querySelector('.update-actions-inline .btn').disabled);
        await available.waitFor({ state: 'hidden' });
        await upToDate.waitFor({ state: 'hidden' });
        await details.waitFor({ state: 'hidden' });
        await page.close();
    });

    test('installing an update restarts the program; a failure lets it be tried again', async () => {
        const available = {
            check_for_updates: { value: { status: 'available', info: { version: '0.9.0', current_version: '0.8.2', body: null, date: null } } },
        };
        const session = await openGeneral({ ...available, download_and_install_update: { error: 'No update available' } });
        const { page } = session;
        await page.locator('.update-actions-inline .btn').click();
        const install = page.locator('.update-details-card .btn');
        await install.waitFor();
        assert.equal(await page.locator('.update-notes').isVisible(), false);

        await install.click();
        assert.deepEqual(await waitForDialogs(session, 1), ['Failed to install update: No update available']);
        await page.waitForFunction(() => !document.querySelector('.update-details-card .btn').disabled);
        assert.deepEqual(await invocations(page, 'restart_application'), []);

        await setReplies(page, { download_and_install_update: { pending: true } });
        await install.click();
        await waitForPending(page, 'download_and_install_update');
        assert.equal(await install.innerText(), 'Installing...');
        assert.equal(await install.isDisabled(), true);
        await settle(page, 'download_and_install_update', { value: null });
        assert.deepEqual((await waitForDialogs(session, 2)).slice(1),
            ['Update installed successfully! The app will restart now.']);
        await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'restart_application'));
        assert.deepEqual(await invocations(page, 'download_and_install_update', 'restart_application'), [
            ['download_and_install_update', {}], ['download_and_install_update', {}], ['restart_application', {}],
        ]);
        await page.close();
    });

    // The user refused the desktop's permission for the paste keys: the page says so, offers to
    // ask again, and reads the routes again whenever the program says they changed.
    test('a refused paste permission is shown with a way to ask again', async () => {
        const route = (advice, askAgain) => ({
            value: {
                session: 'GNOME (Wayland)', hotkey: [], clipboard: { name: 'X11 clipboard', trigger: '', advice: '' },
                unavailable: [], paste: { name: 'remote-desktop portal', trigger: '', advice, ask_again: askAgain },
            },
        });
        const { page, errors } = await openGeneral({ get_dictation_routes: route('Allow remote interaction', false) });
        const routes = page.locator('#dictation-routes');
        await routes.getByText('Allow remote interaction').waitFor();
        const askAgain = page.locator('#ask-paste-permission-again');
        assert.equal(await askAgain.isVisible(), false);

        await setReplies(page, { get_dictation_routes: route('Remote interaction was refused', true) });
        await page.evaluate(() => window.__stub.emit('dictation-routes-changed', {}));
        await routes.getByText('Remote interaction was refused').waitFor();
        await askAgain.waitFor();

        await clearCalls(page);
        await setReplies(page, { get_dictation_routes: route('Allow remote interaction', false) });
        await askAgain.click();
        await askAgain.waitFor({ state: 'hidden' });
        assert.deepEqual(await invocations(page, 'ask_paste_permission_again'), [['ask_paste_permission_again', {}]]);
        assert.deepEqual(errors, []);
        await page.close();
    });
});

describe('AI models page', { skip }, () => {
    const env = useBrowser();
    const rows = ['ggml-base.bin', 'ggml-small.bin', 'ggml-large-v3-turbo.bin'];

    const downloaded = (...names) => ({
        by: 'modelName',
        values: Object.fromEntries(rows.map((n) => [n, { value: names.includes(n) }])),
    });

    async function openModels(replies = {}) {
        const session = await openPage(env, '/', {
            ...quietReplies(),
            get_active_whisper_model: { value: 'ggml-base.bin' },
            is_model_downloaded: downloaded(),
            get_available_llm_models: {
                value: [
                    { name: 'None', description: 'No clean-up', filename: 'none', download_url: '', size_mb: 0, prompt_variant: '' },
                    { name: 'Qwen 3B', description: 'Small', filename: 'qwen.gguf', download_url: 'https://x', size_mb: 1900, prompt_variant: 'qwen' },
                ],
            },
            get_available_models: { value: [] },
            get_transcription_engine: { value: 'whisper' },
            get_active_parakeet_model: { error: 'command get_active_parakeet_model not found' },
            get_active_llm_model: { value: 'none' },
            ...replies,
        });
        const { page } = session;
        await page.locator('#general-section').waitFor();
        await page.getByRole('button', { name: 'AI Models' }).click();
        await page.locator('#model-management-section').waitFor();
        await page.waitForFunction((n) => window.__stub.calls.filter((c) => c.cmd === 'is_model_downloaded').length >= n, 3);
        return session;
    }

    const row = (page, name) => page.locator('.model-card-row', { has: page.getByRole('heading', { name, exact: true }) });
    const radio = (page, name) => row(page, name).locator('input.model-radio');

    async function rowState(page, name) {
        const r = row(page, name);
        return {
            action: (await r.locator('.model-card-actions .btn:visible').allInnerTexts()).join('|'),
            radioEnabled: await radio(page, name).isEnabled(),
            checked: await radio(page, name).isChecked(),
            active: await r.locator('.active-badge').isVisible(),
        };
    }

    // The fields of `want` as the row shows them once it has settled: the page reveals an element
    // one animation frame after its state changes, so a row is read until it matches or 5 s pass.
    async function expectRow(page, name, want) {
        const pick = (state) => Object.fromEntries(Object.keys(want).map((k) => [k, state[k]]));
        let got;
        for (const deadline = Date.now() + 5000; ;) {
            got = pick(await rowState(page, name));
            if (Date.now() > deadline || Object.keys(want).every((k) => got[k] === want[k])) break;
            await page.waitForTimeout(20);
        }
        assert.deepEqual(got, want, name);
    }

    test('first start: every model offered for download, none marked active before it exists', async () => {
        const { page, errors } = await openModels();
        await page.waitForFunction(() => window.__stub.calls.some((c) => c.cmd === 'get_active_llm_model'));
        for (const name of ['Whisper Base', 'Whisper Small', 'Whisper Large v3 Turbo']) {
            await expectRow(page, name, { action: 'Download', radioEnabled: false, active: false });
        }
        assert.equal(await page.locator('.model-notice').isVisible(), true);
        assert.equal((await row(page, 'Whisper Small').locator('.recommended-badge').innerText()).trim().toUpperCase(), 'RECOMMENDED');
        assert.equal(await row(page, 'Whisper Base').locator('.model-card-stats').evaluate((e) => e.textContent.replace(/\s+/g, ' ').trim()), '⚡⚡⚡ Fastest • ✓ Good • ~142MB');

        // The visible list asks in table order; the hidden sections read their state too.
        const selector = (await invocations(page, 'get_active_whisper_model', 'is_model_downloaded'))
            .filter(([cmd, args]) => cmd !== 'is_model_downloaded' || rows.includes(args.modelName));
        assert.deepEqual(selector[0], ['get_active_whisper_model', {}]);
        const asked = (await invocations(page, 'is_model_downloaded')).map(([, a]) => a.modelName);
        assert.deepEqual([...new Set(asked)], [...rows, 'qwen.gguf']);
        const hidden = { get_available_llm_models: 1, get_transcription_engine: 1, get_available_models: 2,
            get_active_parakeet_model: 1, get_active_llm_model: 1 };
        for (const [cmd, count] of Object.entries(hidden)) {
            assert.equal((await invocations(page, cmd)).length, count, cmd);
        }
        assert.equal(await page.getByText('Language Models').isVisible(), false);
        assert.equal(await page.getByText('None (Disabled)').isVisible(), false);
        assert.deepEqual(await violations(page), []);
        assert.deepEqual(errors, []);
        await page.close();
    });

    test('download: spinner while it runs, then removable and selectable; failure offers it again', async () => {
        const session = await openModels({ download_model: { pending: true } });
        const { page } = session;
        await row(page, 'Whisper Small').getByRole('button', { name: 'Download' }).click();
        await waitForPending(page, 'download_model');
        await expectRow(page, 'Whisper Small', { action: 'Downloading...' });
        await row(page, 'Whisper Small').locator('.btn-downloading .spinner').waitFor();
        assert.equal(await row(page, 'Whisper Small').locator('.btn-downloading').isDisabled(), true);
        await screenshot(page, 'models-downloading');
        await settle(page, 'download_model', { value: '/models/ggml-small.bin' });
        assert.deepEqual(await waitForDialogs(session, 1), ['Whisper Small downloaded successfully!']);
        await expectRow(page, 'Whisper Small', { action: 'Remove', radioEnabled: true, checked: false, active: false });

        await setReplies(page, { download_model: { error: 'Failed to download model: HTTP 404' } });
        await row(page, 'Whisper Large v3 Turbo').getByRole('button', { name: 'Download' }).click();
        assert.deepEqual((await waitForDialogs(session, 2)).slice(1),
            ['Failed to download model: Failed to download model: HTTP 404']);
        await page.waitForFunction(() => !document.querySelector('.btn-downloading:not([style*="none"])'));
        await expectRow(page, 'Whisper Large v3 Turbo', { action: 'Download' });
        assert.deepEqual(await invocations(page, 'download_model'), [
            ['download_model', { modelName: 'ggml-small.bin' }],
            ['download_model', { modelName: 'ggml-large-v3-turbo.bin' }],
        ]);
        await page.close();
    });

    test('a download still reports its outcome after leaving the page', async () => {
        const session = await openModels({ download_model: { pending: true } });
        const { page } = session;
        await row(page, 'Whisper Base').getByRole('button', { name: 'Download' }).click();
        await waitForPending(page, 'download_model');
        await page.getByRole('button', { name: 'General' }).click();
        await page.locator('#general-section').waitFor();
        await settle(page, 'download_model', { error: 'connection reset' });
        assert.deepEqual(await waitForDialogs(session, 1), ['Failed to download model: connection reset']);
        assert.deepEqual(session.errors, []);
        await page.close();
    });

    test('remove asks first; removing the active model says what dictation uses next', async () => {
        const session = await openModels({ is_model_downloaded: downloaded('ggml-base.bin', 'ggml-small.bin') });
        const { page } = session;
        await row(page, 'Whisper Small').getByRole('button', { name: 'Remove' }).waitFor();

        session.confirmAnswer = false;
        await row(page, 'Whisper Small').getByRole('button', { name: 'Remove' }).click();
        assert.deepEqual(await waitForDialogs(session, 1), ['Are you sure you want to remove Whisper Small?']);
        await page.waitForTimeout(50);
        assert.deepEqual(await invocations(page, 'delete_model'), []);
        await expectRow(page, 'Whisper Small', { action: 'Remove' });

        session.confirmAnswer = true;
        await row(page, 'Whisper Small').getByRole('button', { name: 'Remove' }).click();
        await row(page, 'Whisper Small').getByRole('button', { name: 'Download' }).waitFor();
        assert.equal(session.dialogs.length, 2);

        await row(page, 'Whisper Base').getByRole('button', { name: 'Remove' }).click();
        assert.deepEqual((await waitForDialogs(session, 4)).slice(2), ['Are you sure you want to remove Whisper Base?',
            'You removed the last transcription model. Download a model to dictate again.']);
        await expectRow(page, 'Whisper Base', { action: 'Download', radioEnabled: false, checked: false, active: false });
        assert.deepEqual(await invocations(page, 'delete_model'), [
            ['delete_model', { modelName: 'ggml-small.bin' }], ['delete_model', { modelName: 'ggml-base.bin' }],
        ]);

        await setReplies(page, { delete_model: { error: 'Permission denied (os error 13)' } });
        await setReplies(page, { download_model: { value: '/m' } });
        await row(page, 'Whisper Small').getByRole('button', { name: 'Download' }).click();
        await row(page, 'Whisper Small').getByRole('button', { name: 'Remove' }).click();
        assert.deepEqual((await waitForDialogs(session, 7)).slice(4), [
            'Whisper Small downloaded successfully!', 'Are you sure you want to remove Whisper Small?',
            'Failed to remove model: Permission denied (os error 13)',
        ]);
        await expectRow(page, 'Whisper Small', { action: 'Remove' });
        await page.close();
    });

    test('activating a model blocks the list until loaded, then shows a notice', async () => {
        const session = await openModels({
            is_model_downloaded: downloaded(...rows),
            set_active_whisper_model: { pending: true },
        });
        const { page } = session;
        await page.waitForFunction(() => document.querySelectorAll('.active-model-selector input.model-radio:not(:disabled)').length === 3);
        await screenshot(page, 'models-downloaded');
        // A click anywhere on the card selects it.
        await row(page, 'Whisper Small').locator('.model-card-description').click();
        await waitForPending(page, 'set_active_whisper_model');
        await page.waitForFunction(() => document.querySelectorAll('.active-model-selector input.model-radio:disabled').length === 3);
        await expectRow(page, 'Whisper Base', { active: true });
        await settle(page, 'set_active_whisper_model', { value: null });

        const notice = page.locator('.notification.notification-success');
        await notice.waitFor();
        assert.equal(await notice.innerText(), 'Active model changed to Whisper Small. The new model is now loaded and ready!');
        assert.equal(await notice.evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(16, 185, 129)');
        await expectRow(page, 'Whisper Small', { action: 'Remove', radioEnabled: true, checked: true, active: true });
        await expectRow(page, 'Whisper Base', { active: false });
        await screenshot(page, 'models-notice');
        await notice.waitFor({ state: 'detached', timeout: 5000 });

        // A refused change leaves the selection on the active model.
        await setReplies(page, { set_active_whisper_model: { error: "Model 'ggml-large-v3-turbo.bin' not found. Please download it first from Settings." } });
        await radio(page, 'Whisper Large v3 Turbo').click();
        assert.deepEqual(await waitForDialogs(session, 1),
            ["Failed to change model: Model 'ggml-large-v3-turbo.bin' not found. Please download it first from Settings."]);
        await page.waitForFunction(() => document.querySelectorAll('.active-model-selector input.model-radio:not(:disabled)').length === 3);
        assert.equal(await radio(page, 'Whisper Small').isChecked(), true);
        assert.equal(await radio(page, 'Whisper Large v3 Turbo').isChecked(), false);
        assert.deepEqual(await invocations(page, 'set_active_whisper_model'), [
            ['set_active_whisper_model', { modelName: 'ggml-small.bin' }],
            ['set_active_whisper_model', { modelName: 'ggml-large-v3-turbo.bin' }],
        ]);
        await page.close();
    });

    test('show models folder reports a failure', async () => {
        const session = await openModels({ open_models_directory: { error: 'no opener' } });
        const { page } = session;
        await page.getByRole('button', { name: 'Show Models Folder' }).click();
        assert.deepEqual(await waitForDialogs(session, 1), ['Failed to open models folder: no opener']);
        assert.deepEqual(await invocations(page, 'open_models_directory'), [['open_models_directory', {}]]);
        await page.close();
    });
});
