// Hotkey bridge: the program's key listener announces the push-to-talk combination as events;
// this turns them into the recording commands and keeps the tray icon in step.

async function startHotkeyRecording() {
    try {
        await invoke('start_hotkey_recording');
        await invoke('update_tray_icon', { recording: true });
    } catch (error) {
        console.error('🔴 Error starting hotkey recording:', error);
    }
}

async function stopHotkeyRecording() {
    try {
        // The command itself puts the text on the clipboard and pastes it.
        await invoke('stop_hotkey_recording');
        await invoke('update_tray_icon', { recording: false });
    } catch (error) {
        console.error('🔴 Error stopping hotkey recording:', error);
        try {
            await invoke('update_tray_icon', { recording: false });
        } catch (resetError) {
            console.error('🔴 Error resetting tray icon:', resetError);
        }
    }
}

async function registerGlobalHotkey() {
    if (!hostBridgeAvailable()) {
        console.warn('⚠️ Host bridge not available, skipping hotkey registration');
        return;
    }
    console.log('🎹 Setting up hotkey event listeners (Right Cmd + Right Option)');
    try {
        await listen('hotkey-start-recording', async () => {
            console.log('🎹 Hotkey pressed - starting recording');
            await startHotkeyRecording();
        });
        await listen('hotkey-stop-recording', async () => {
            console.log('🎹 Hotkey released - stopping recording');
            await stopHotkeyRecording();
        });
        console.log('✓ Hotkey listeners registered successfully');
    } catch (error) {
        console.error('🔴 Failed to register hotkey listeners:', error);
        console.error('🔴 Error details:', error && error.message, error && error.stack);
    }
}

window.addEventListener('load', registerGlobalHotkey);
