// Components of the settings pages (General and AI Models), registered with Alpine before it
// starts. Every state lives in the program; each component reads it again when it is created.

(function () {
    'use strict';

    // Key names of a Linux keyboard: the logo keys are Super, Option is Alt.
    const DEFAULT_HOTKEY = 'Right Super + Alt';
    const CAPTURE_PROMPT = 'Press and hold your keys...';
    const DEFAULT_WHISPER_MODEL = 'ggml-base.bin';

    // Physical key codes of the modifiers a hotkey can hold, and the flag each one sets. WebKitGTK
    // names the logo keys "OSLeft"/"OSRight", Chromium "MetaLeft"/"MetaRight".
    const MODIFIER_FLAGS = {
        MetaRight: 'metaRight',
        MetaLeft: 'metaLeft',
        OSRight: 'metaRight',
        OSLeft: 'metaLeft',
        ControlRight: 'controlRight',
        ControlLeft: 'controlLeft',
        ShiftRight: 'shiftRight',
        ShiftLeft: 'shiftLeft',
        AltLeft: 'alt',
        AltRight: 'alt',
    };

    // Key names in the order the hotkey subsystem expects; the right-hand key wins over the left.
    function modifierNames(held) {
        const names = [];
        if (held.metaRight) names.push('Right Super');
        else if (held.metaLeft) names.push('Left Super');
        if (held.controlRight) names.push('Right Control');
        else if (held.controlLeft) names.push('Left Control');
        if (held.shiftRight) names.push('Right Shift');
        else if (held.shiftLeft) names.push('Left Shift');
        if (held.alt) names.push('Alt');
        return names;
    }

    // While the editor captures keys the global hotkey starts no dictation: pressing the current
    // hotkey there would dictate into the editor.
    async function pauseHotkey(paused) {
        try {
            await invoke('set_hotkey_paused', { paused });
        } catch (error) {
            console.error('Failed to pause the hotkey:', error);
        }
    }

    // A short-lived notice in the window's top right corner; several may stand at once.
    function showNotification(message, kind) {
        const box = document.createElement('div');
        box.className = `notification notification-${kind}`;
        box.setAttribute('role', 'status');
        box.textContent = message;
        Object.assign(box.style, {
            position: 'fixed',
            top: '20px',
            right: '20px',
            padding: '15px 20px',
            background: kind === 'success' ? '#10b981' : '#ef4444',
            color: 'white',
            borderRadius: '8px',
            zIndex: '10000',
            boxShadow: '0 4px 6px rgba(0,0,0,0.1)',
            maxWidth: '400px',
            transition: 'opacity 0.3s',
        });
        document.body.appendChild(box);
        setTimeout(() => {
            box.style.opacity = '0';
            setTimeout(() => box.remove(), 300);
        }, 3000);
    }

    // Downloads one model file; reports the outcome to the user. True when it arrived.
    async function downloadModelFile(fileName, name) {
        try {
            await invoke('download_model', { modelName: fileName });
            alert(`${name} downloaded successfully!`);
            return true;
        } catch (error) {
            console.error(`Failed to download ${fileName}:`, error);
            alert(`Failed to download model: ${error}`);
            return false;
        }
    }

    // Removes one model after the user agreed. True when it is gone. The host's confirm answers
    // with a promise, a browser's with a boolean: awaiting serves both.
    async function removeModelFile(fileName, name) {
        const confirmed = await confirm(`Are you sure you want to remove ${name}?`);
        if (!confirmed) return false;
        try {
            await invoke('delete_model', { modelName: fileName });
            return true;
        } catch (error) {
            console.error(`Failed to remove ${fileName}:`, error);
            alert(`Failed to remove model: ${error}`);
            return false;
        }
    }

    // A value read from the program, or `fallback` when it cannot be read.
    async function readOr(command, fallback, failureText) {
        try {
            return await invoke(command);
        } catch (error) {
            console.error(failureText, error);
            return fallback;
        }
    }

    // The downloaded models of the second engine whose file names begin with `prefix`.
    async function downloadedModelsWithPrefix(prefix) {
        const models = await readOr('get_available_models', [], 'Failed to load available models:');
        return (models || []).filter((m) => m.isDownloaded && m.fileName.startsWith(prefix));
    }

    function whisperRow(name, fileName, description, speedRating, accuracyRating, size, recommended) {
        return {
            name, fileName, description, speedRating, accuracyRating, size, recommended,
            isDownloaded: false,
            downloading: false,
        };
    }

    document.addEventListener('alpine:init', () => {
        // How the hotkey, the clipboard and the paste work on this desktop, as the program tells
        // it: the Keyboard Shortcut group and "On This Desktop" both show it, read again after a
        // change of the hotkey and whenever the window comes back (keys changed on the desktop).
        Alpine.store('desktopHotkey', {
            routes: null,
            note: {
                use: 'Use this shortcut to start dictation from anywhere. Press and hold to record, release to transcribe.',
                desktop: '',
                saved: 'Hotkey saved! Changes take effect immediately.',
            },

            init() {
                this.load();
                window.addEventListener('focus', () => this.load());
            },

            async load() {
                try {
                    const routes = await invoke('get_dictation_routes');
                    this.routes = routes;
                    if (routes && routes.hotkey_note) this.note = routes.hotkey_note;
                } catch (error) {
                    console.error('Failed to load the dictation routes:', error);
                }
            },
        });

        Alpine.data('dictationHotkey', () => ({
            currentHotkey: 'Loading...',
            hintMessage: '',
            isRecording: false,
            recordedKeys: [],
            heldModifiers: {},

            init() {
                reinitializeLucideIcons();
                // A page loaded anew (a reload, a restarted web process) holds no capture.
                pauseHotkey(false);
                this.loadHotkey(false);
            },

            // keepHint leaves the hint of the action that asked for the load in place.
            async loadHotkey(keepHint) {
                try {
                    const description = await invoke('get_hotkey_description');
                    // A capture begun while the answer travelled keeps its prompt.
                    if (this.isRecording) return;
                    this.currentHotkey = description;
                    if (!keepHint) this.hintMessage = '';
                } catch (error) {
                    console.error('Failed to load hotkey:', error);
                    if (this.isRecording) return;
                    this.currentHotkey = DEFAULT_HOTKEY;
                    this.hintMessage = 'Failed to load hotkey configuration';
                }
            },

            startRecording() {
                this.isRecording = true;
                this.recordedKeys = [];
                this.heldModifiers = {};
                this.currentHotkey = CAPTURE_PROMPT;
                this.hintMessage = 'Press and hold the key combination, then click "Save" or press Enter (Escape cancels)';
                pauseHotkey(true);
                // Keys are captured only while the field has the focus.
                this.$nextTick(() => this.$refs.hotkeyInput.focus());
            },

            // The hotkey is paused only while keys can reach the field.
            onFocus() {
                if (this.isRecording) pauseHotkey(true);
            },
            onBlur() {
                if (!this.isRecording) return;
                pauseHotkey(false);
                // Keys let go elsewhere are never seen going up here.
                this.heldModifiers = {};
            },

            onKeyDown(event) {
                if (!this.isRecording) return;
                if (event.key === 'Enter') {
                    event.preventDefault();
                    this.saveHotkey();
                    return;
                }
                if (event.key === 'Escape') {
                    event.preventDefault();
                    this.cancelRecording();
                    return;
                }
                const flag = MODIFIER_FLAGS[event.code];
                if (flag) this.heldModifiers[flag] = true;
                const keys = modifierNames(this.heldModifiers);
                // A character joins only a combination that already holds a modifier; each
                // event rebuilds the combination, so only the latest character can stand in it.
                if (!flag && [...event.key].length === 1 && keys.length > 0) keys.push(event.key.toUpperCase());
                this.recordedKeys = keys;
                this.currentHotkey = keys.length > 0 ? keys.join(' + ') : CAPTURE_PROMPT;
            },

            // A modifier let go is no longer part of the next combination (a Shift tapped before
            // it); what was recorded stays until the next key goes down.
            onKeyUp(event) {
                if (!this.isRecording) return;
                const flag = MODIFIER_FLAGS[event.code];
                if (flag) delete this.heldModifiers[flag];
            },

            async saveHotkey() {
                if (!this.isRecording) return;
                this.isRecording = false;
                pauseHotkey(false);
                if (this.recordedKeys.length === 0) {
                    this.hintMessage = 'No keys recorded. Please try again.';
                    this.currentHotkey = DEFAULT_HOTKEY;
                    return;
                }
                const description = this.currentHotkey;
                try {
                    await invoke('set_hotkey_config', { description, keys: [...this.recordedKeys] });
                    console.log('✓ Dictation hotkey saved:', description);
                    // What the change did on this desktop, which may keep shortcuts of its own.
                    const desktop = Alpine.store('desktopHotkey');
                    await desktop.load();
                    this.hintMessage = desktop.note.saved;
                } catch (error) {
                    console.error('Failed to save hotkey:', error);
                    this.hintMessage = `Failed to save hotkey: ${error}`;
                    // Show the hotkey that is in force, not the one that failed.
                    this.loadHotkey(true);
                }
            },

            cancelRecording() {
                if (!this.isRecording) return;
                this.isRecording = false;
                pauseHotkey(false);
                this.recordedKeys = [];
                this.hintMessage = 'Recording cancelled';
                this.loadHotkey(true);
            },
        }));

        // How the hotkey, the clipboard and the paste work on this desktop, and what the user must do.
        Alpine.data('dictationRoutes', () => ({
            // The user refused the desktop's permission to press the paste keys.
            get askAgain() {
                const routes = Alpine.store('desktopHotkey').routes;
                return Boolean(routes && routes.paste.ask_again);
            },

            async init() {
                if (!hostBridgeAvailable()) return;
                // A permission refused or granted on the desktop changes what the routes say; a
                // change from before the listener was in place is read once it is.
                const desktop = Alpine.store('desktopHotkey');
                await listen('dictation-routes-changed', () => desktop.load());
                await desktop.load();
            },

            async askPermissionAgain() {
                try {
                    await invoke('ask_paste_permission_again');
                } catch (error) {
                    console.error('Failed to ask for the paste permission again:', error);
                }
                await Alpine.store('desktopHotkey').load();
            },

            get session() {
                const routes = Alpine.store('desktopHotkey').routes;
                return routes ? routes.session : '';
            },
            get lines() {
                const routes = Alpine.store('desktopHotkey').routes;
                if (!routes) return [];
                const line = (label, route) => ({ label, ...route });
                return [
                    ...routes.hotkey.map((route) => line('Hotkey', route)),
                    line('Paste', routes.paste),
                    line('Clipboard', routes.clipboard),
                    ...routes.unavailable.map((why) => ({ label: 'Not offered', name: why, trigger: '', advice: '', problem: '' })),
                ];
            },
        }));

        Alpine.data('generalUpdates', () => ({
            currentVersion: '0.2.0',
            updateStatus: 'idle',
            updateInfo: null,
            isChecking: false,
            isDownloading: false,
            showUpdateDetails: false,

            get updateVersion() {
                return (this.updateInfo && this.updateInfo.version) || '';
            },
            get updateBody() {
                return (this.updateInfo && this.updateInfo.body) || '';
            },
            get hasUpdateBody() {
                return this.updateBody.length > 0;
            },

            async init() {
                console.log('🔵 Initializing generalUpdates...');
                reinitializeLucideIcons();
                try {
                    this.currentVersion = await invoke('get_app_version');
                } catch (error) {
                    console.error('Failed to get app version:', error);
                }
            },

            toggleUpdateDetails() {
                this.showUpdateDetails = !this.showUpdateDetails;
            },

            async checkForUpdates() {
                if (this.isChecking || this.isDownloading) return;
                this.isChecking = true;
                this.updateStatus = 'checking';
                console.log('🔄 Checking for updates...');
                try {
                    const result = await invoke('check_for_updates');
                    console.log('Update check result:', result);
                    if (result && result.status === 'upToDate') {
                        this.updateStatus = 'upToDate';
                        this.currentVersion = result.current_version;
                    } else if (result && result.status === 'available') {
                        this.updateStatus = 'available';
                        this.updateInfo = result.info;
                        this.showUpdateDetails = true;
                        console.log('✅ Update available:', result.info && result.info.version);
                    }
                } catch (error) {
                    console.error('Failed to check for updates:', error);
                    // A failed check shows no badge, as before the first check.
                    this.updateStatus = 'idle';
                    // The program's message already says what failed; say it once.
                    const text = String(error);
                    alert(text.startsWith('Failed to check for updates') ? text : `Failed to check for updates: ${text}`);
                } finally {
                    this.isChecking = false;
                    this.$nextTick(() => reinitializeLucideIcons());
                }
            },

            async installUpdate() {
                if (this.isDownloading) return;
                this.isDownloading = true;
                console.log('⬇️ Downloading and installing update...');
                try {
                    await invoke('download_and_install_update');
                    console.log('✅ Update installed successfully');
                    alert('Update installed successfully! The app will restart now.');
                    invoke('restart_application').catch((error) => console.error('Failed to restart:', error));
                } catch (error) {
                    console.error('Failed to download/install update:', error);
                    alert(`Failed to install update: ${error}`);
                } finally {
                    this.isDownloading = false;
                }
            },
        }));

        Alpine.data('activeModelSelector', () => ({
            activeModel: DEFAULT_WHISPER_MODEL,
            availableModels: [
                whisperRow('Whisper Base', 'ggml-base.bin', 'Fast - perfect for daily dictation',
                    '⚡⚡⚡ Fastest', '✓ Good', '~142MB', false),
                whisperRow('Whisper Small', 'ggml-small.bin', 'Better accuracy with good speed',
                    '⚡⚡ Fast', '✓✓ Better', '~660MB', true),
                whisperRow('Whisper Large v3 Turbo', 'ggml-large-v3-turbo.bin', 'Highest accuracy, slower',
                    '⚡ Medium', '✓✓✓ Very High', '~1.6GB', false),
            ],
            isChanging: false,

            async init() {
                console.log('🔵 Initializing activeModelSelector...');
                try {
                    this.activeModel = await invoke('get_active_whisper_model');
                    console.log('✓ Active model loaded:', this.activeModel);
                } catch (error) {
                    console.error('Failed to load active model:', error);
                    this.activeModel = DEFAULT_WHISPER_MODEL;
                }
                for (const model of this.availableModels) {
                    try {
                        model.isDownloaded = await invoke('is_model_downloaded', { modelName: model.fileName });
                    } catch (error) {
                        console.error(`Failed to check ${model.fileName}:`, error);
                    }
                }
                this.$nextTick(() => reinitializeLucideIcons());
            },

            // The model dictation really uses: the chosen one when its file is there, else Base
            // when that is there (dictation falls back to it), else none.
            get effectiveModel() {
                const downloaded = (fileName) => this.availableModels.some((m) => m.fileName === fileName && m.isDownloaded);
                if (downloaded(this.activeModel)) return this.activeModel;
                return downloaded(DEFAULT_WHISPER_MODEL) ? DEFAULT_WHISPER_MODEL : null;
            },

            get noModelDownloaded() {
                return !this.availableModels.some((m) => m.isDownloaded);
            },

            isActive(model) {
                return model.isDownloaded && this.effectiveModel === model.fileName;
            },

            labelClasses(model) {
                return {
                    'model-card-active': this.isActive(model),
                    'model-card-disabled': !model.isDownloaded,
                    'model-card-recommended': model.recommended,
                };
            },

            showDownload(model) {
                return !model.isDownloaded && !model.downloading;
            },

            async downloadModel(model) {
                if (model.downloading || model.isDownloaded) return;
                model.downloading = true;
                try {
                    if (await downloadModelFile(model.fileName, model.name)) model.isDownloaded = true;
                } finally {
                    model.downloading = false;
                }
            },

            async removeModel(model) {
                if (!model.isDownloaded) return;
                if (!(await removeModelFile(model.fileName, model.name))) return;
                const wasActive = this.isActive(model);
                model.isDownloaded = false;
                if (!wasActive) return;
                // The program moved the choice along with the removal: follow it, so a model
                // downloaded again later does not show as active while dictation uses another.
                this.activeModel = await readOr('get_active_whisper_model', DEFAULT_WHISPER_MODEL,
                    'Failed to load active model:');
                const now = this.availableModels.find((m) => m.fileName === this.effectiveModel);
                if (now) {
                    alert(`You removed the active model. Dictation now uses ${now.name} until you select another model.`);
                } else if (this.noModelDownloaded) {
                    alert('You removed the last transcription model. Download a model to dictate again.');
                } else {
                    alert('You removed the active model. Please select another model.');
                }
            },

            async selectModel(model) {
                if (this.isChanging) {
                    this.syncRadios();
                    return;
                }
                if (!model.isDownloaded) {
                    alert('Please download this model first before activating it.');
                    this.syncRadios();
                    return;
                }
                this.isChanging = true;
                console.log('🔄 Changing active model to:', model.fileName);
                try {
                    await invoke('set_active_whisper_model', { modelName: model.fileName });
                    this.activeModel = model.fileName;
                    console.log('✓ Active model changed successfully');
                    showNotification(`Active model changed to ${model.name}. The new model is now loaded and ready!`, 'success');
                } catch (error) {
                    console.error('Failed to set active model:', error);
                    alert(`Failed to change model: ${error}`);
                } finally {
                    this.isChanging = false;
                    this.syncRadios();
                }
            },

            // The browser moves the radio selection at the click; put it back on the active model
            // where the change did not happen.
            syncRadios() {
                for (const radio of this.$root.querySelectorAll('input.model-radio')) {
                    radio.checked = radio.value === this.effectiveModel;
                }
            },
        }));

        // Root of the AI Models page. Only the hidden language-model section uses its state.
        Alpine.data('modelManagement', () => ({
            models: {
                'ggml-base.bin': modelEntry('Whisper Base', 'Fast and accurate - perfect for daily dictation', '~142MB', 'whisper'),
                'ggml-small.bin': modelEntry('Whisper Small', 'Better accuracy with moderate speed', '~660MB', 'whisper'),
                'ggml-large-v3-turbo.bin': modelEntry('Whisper Large v3 Turbo',
                    'Best balance of speed and accuracy (RECOMMENDED)', '~1.6GB', 'whisper'),
            },
            llmModels: [],

            async init() {
                reinitializeLucideIcons();
                try {
                    const llmModels = await invoke('get_available_llm_models');
                    for (const model of llmModels) {
                        if (model.filename === 'none') continue;
                        this.models[model.filename] = modelEntry(model.name, model.description, `~${model.size_mb}MB`, 'llm');
                    }
                    this.llmModels = llmModels;
                    console.log('✅ Loaded LLM models from TOML:', llmModels);
                } catch (error) {
                    console.error('Failed to load LLM models:', error);
                }
                try {
                    for (const fileName of Object.keys(this.models)) {
                        this.models[fileName].downloaded = await invoke('is_model_downloaded', { modelName: fileName });
                    }
                } catch (error) {
                    console.error('Failed to check model status:', error);
                }
            },

            async openModelsFolder() {
                try {
                    await invoke('open_models_directory');
                } catch (error) {
                    console.error('Failed to open models folder:', error);
                    alert(`Failed to open models folder: ${error}`);
                }
            },

            async onDownloadModel(event) {
                const fileName = event.detail;
                const entry = this.models[fileName];
                if (!entry || entry.downloading || entry.downloaded) return;
                entry.downloading = true;
                try {
                    if (await downloadModelFile(fileName, entry.name)) entry.downloaded = true;
                } finally {
                    entry.downloading = false;
                }
            },

            async onRemoveModel(event) {
                const fileName = event.detail;
                const entry = this.models[fileName];
                if (!entry || !entry.downloaded) return;
                if (await removeModelFile(fileName, entry.name)) entry.downloaded = false;
            },
        }));

        // Hidden: the choice of transcription engine.
        Alpine.data('transcriptionEngineSelector', () => ({
            activeEngine: 'whisper',
            parakeetModelDownloaded: false,
            isDownloading: false,
            downloadProgress: 0,

            async init() {
                this.activeEngine = await readOr('get_transcription_engine', 'whisper', 'Failed to load transcription engine:');
                this.parakeetModelDownloaded = (await downloadedModelsWithPrefix('parakeet-tdt-0.6b')).length > 0;
            },

            async selectEngine(engine) {
                if (engine === 'parakeet' && !this.parakeetModelDownloaded) return;
                try {
                    await invoke('set_transcription_engine', { engine });
                    this.activeEngine = engine;
                    if (await confirm('The transcription engine changes after a restart. Restart now?')) {
                        await invoke('restart_application');
                    }
                } catch (error) {
                    console.error('Failed to set transcription engine:', error);
                    alert(`Failed to change engine: ${error}`);
                }
            },

            async downloadParakeet() {
                if (this.isDownloading) return;
                this.isDownloading = true;
                this.downloadProgress = 0;
                let unlisten = null;
                try {
                    unlisten = await listen('download-progress', (event) => {
                        this.downloadProgress = event.payload;
                    });
                    await invoke('download_model', { modelName: 'parakeet-tdt-0.6b-v2.onnx' });
                    this.parakeetModelDownloaded = true;
                } catch (error) {
                    console.error('Failed to download model:', error);
                    alert(`Failed to download model: ${error}`);
                } finally {
                    if (unlisten) unlisten();
                    this.isDownloading = false;
                }
            },
        }));

        // Hidden: models of the second engine.
        Alpine.data('parakeetModelSelector', () => ({
            activeParakeetModel: 'parakeet-tdt-0.6b-v3.onnx',
            downloadedModels: [],
            isDownloading: false,

            async init() {
                this.activeParakeetModel = await readOr('get_active_parakeet_model', 'parakeet-tdt-0.6b-v3.onnx',
                    'Failed to load active parakeet model:');
                this.downloadedModels = await downloadedModelsWithPrefix('parakeet-');
            },

            async selectModel(fileName) {
                try {
                    await invoke('set_active_parakeet_model', { modelName: fileName });
                    this.activeParakeetModel = fileName;
                } catch (error) {
                    console.error('Failed to set active parakeet model:', error);
                    alert(`Failed to change model: ${error}`);
                }
            },
        }));

        // Hidden: the language model that cleans dictated text. Reads `models` and `llmModels`
        // of the enclosing modelManagement.
        Alpine.data('activeLlmSelector', () => ({
            activeLlmModel: 'none',
            isChanging: false,

            async init() {
                reinitializeLucideIcons();
                this.activeLlmModel = (await readOr('get_active_llm_model', 'none', 'Failed to load active LLM model:')) || 'none';
            },

            get llmRows() {
                return this.llmModels.filter((m) => m.filename !== 'none');
            },

            isRecommended(model) {
                return model.name.includes('Llama') || model.description.includes('RECOMMENDED');
            },

            isDownloaded(model) {
                const entry = this.models[model.filename];
                return Boolean(entry && entry.downloaded);
            },

            async selectLlm(fileName) {
                if (this.isChanging) return;
                if (fileName !== 'none' && !this.isDownloaded({ filename: fileName })) {
                    alert('Please download this model first before activating it.');
                    return;
                }
                this.isChanging = true;
                try {
                    await invoke('set_active_llm_model', { modelName: fileName });
                    this.activeLlmModel = fileName;
                } catch (error) {
                    console.error('Failed to set active LLM model:', error);
                    alert(`Failed to change model: ${error}`);
                } finally {
                    this.isChanging = false;
                }
            },

            requestDownload(model) {
                window.dispatchEvent(new CustomEvent('download-model', { detail: model.filename }));
            },

            requestRemove(model) {
                window.dispatchEvent(new CustomEvent('remove-model', { detail: model.filename }));
            },
        }));
    });

    function modelEntry(name, description, size, type) {
        return { name, description, size, downloaded: false, downloading: false, progress: 0, type };
    }
})();
