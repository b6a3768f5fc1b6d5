// The pages' way into the program. The host injects window.__SCRIVLET__ before any page script
// runs; these wrappers keep the pages independent of its shape.
(function () {
    'use strict';

    function bridge() {
        return window.__SCRIVLET__;
    }

    // False in an ordinary browser, where the pages only render.
    window.hostBridgeAvailable = function () {
        return Boolean(bridge());
    };

    // Runs a program command; resolves with its JSON result, rejects with its error text.
    window.invoke = function (command, args) {
        const host = bridge();
        if (!host) return Promise.reject('host bridge not available');
        return host.core.invoke(command, args === undefined ? {} : args);
    };

    // Subscribes to a program event; the handler receives { event, payload }. Resolves with a
    // function that cancels the subscription.
    window.listen = function (event, handler) {
        const host = bridge();
        if (!host) return Promise.reject('host bridge not available');
        return host.event.listen(event, handler);
    };
})();
