// First-run welcome modal: shown only while no transcription model is downloaded, offering the
// base model. The download command reports no progress, so the bar advances on a timer and
// rests at 90% until the command answers.

(function () {
    'use strict';

    const PROGRESS_STEP_MS = 500;
    const PROGRESS_CEILING = 90;

    document.addEventListener('alpine:init', () => {
        Alpine.data('welcomeModal', () => ({
            showModal: false,
            downloading: false,
            downloadProgress: 0,
            downloadComplete: false,
            error: false,
            errorMessage: '',
            modelName: 'ggml-base.bin',
            progressTimer: null,

            get showChoices() {
                return !this.downloading && !this.downloadComplete;
            },
            get progressStyle() {
                return { width: `${this.downloadProgress}%` };
            },
            get progressText() {
                return `${this.downloadProgress}% complete`;
            },

            async init() {
                try {
                    if ((await invoke('has_any_transcription_model')) === false) this.showModal = true;
                } catch (error) {
                    // Hidden, so the settings stay reachable.
                    console.error('Failed to check model status:', error);
                }
                if (this.showModal) this.$nextTick(() => reinitializeLucideIcons());
            },

            destroy() {
                this.stopProgressTimer();
            },

            stopProgressTimer() {
                if (this.progressTimer !== null) clearInterval(this.progressTimer);
                this.progressTimer = null;
            },

            async startDownload() {
                if (this.downloading) return;
                this.downloading = true;
                this.downloadProgress = 0;
                this.error = false;
                this.errorMessage = '';
                this.stopProgressTimer();
                this.progressTimer = setInterval(() => {
                    if (this.downloadProgress < PROGRESS_CEILING) {
                        const next = Math.round(this.downloadProgress + Math.random() * 10);
                        this.downloadProgress = Math.min(next, PROGRESS_CEILING);
                    }
                }, PROGRESS_STEP_MS);
                try {
                    await invoke('download_model', { modelName: this.modelName });
                    this.stopProgressTimer();
                    this.downloadProgress = 100;
                    this.downloadComplete = true;
                    setTimeout(() => reinitializeLucideIcons(), 100);
                } catch (error) {
                    this.stopProgressTimer();
                    console.error('Failed to download model:', error);
                    this.error = true;
                    this.errorMessage = `Download failed: ${error}`;
                } finally {
                    this.downloading = false;
                }
            },

            hide() {
                this.showModal = false;
            },

            goToSettings() {
                this.hide();
                htmx.ajax('GET', 'pages/settings-view.html', { target: '#app-container', swap: 'innerHTML' });
            },
        }));
    });
})();
