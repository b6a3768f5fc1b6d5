// Components of the settings pages, registered with Alpine before it starts.

document.addEventListener('alpine:init', () => {
    Alpine.data('generalUpdates', () => ({
        currentVersion: '',

        async init() {
            reinitializeLucideIcons();
            try {
                this.currentVersion = await invoke('get_app_version');
            } catch (error) {
                console.error('🔴 Failed to get app version:', error);
            }
        },
    }));
});
