// First-run welcome modal: shown only while no transcription model is downloaded.

document.addEventListener('alpine:init', () => {
    Alpine.data('welcomeModal', () => ({
        showModal: false,
    }));
});
