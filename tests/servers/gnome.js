// Evaluated once inside GNOME Shell (org.gnome.Shell.Eval, --unsafe-mode) by
// the driver in gnome.py: a function of the shell's modules ({Clutter, GLib,
// MessageTray}, which gnome.py gets the way the shell's version allows) whose
// value is the object that the driver's later Eval calls use as
// `globalThis.testDriver`. It reads the parts of a banner by their names in
// GNOME 43 and in GNOME 45 and later.
//
// It reads the shell's actors to learn where things are, and presses only
// through a Clutter virtual pointer: every click goes through the shell's
// input handling (hover, expansion, button press and release) exactly as a
// user's does. It never calls a notification's own methods.
(({ Clutter, GLib, MessageTray }) => {

    const pointer = Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);

    // The shell's notifications by the id that Notify returned (the helper
    // that owns org.freedesktop.Notifications passes ids through), as [id,
    // notification] pairs: an object of {notification} records up to GNOME
    // 44, a Map of notifications since.
    function notifications() {
        const held = Main.notificationDaemon._fdoNotificationDaemon._notifications;
        if (held instanceof Map)
            return [...held.entries()].map(([id, n]) => [Number(id), n]);
        return Object.entries(held).map(([id, data]) => [Number(id), data.notification]);
    }

    function notification(id) {
        return notifications().find(([key]) => key === id)?.[1] ?? null;
    }

    // [x, y, width, height] on the stage, or null when the actor cannot be
    // seen (not mapped, or not yet allocated).
    function box(actor) {
        if (!actor || !actor.mapped)
            return null;
        const [x, y] = actor.get_transformed_position();
        const [width, height] = actor.get_transformed_size();
        return width > 0 && height > 0 ? [x, y, width, height] : null;
    }

    function now() {
        return GLib.get_monotonic_time();
    }

    return {
        // Whether the shell still holds notification `id`, as a banner or in
        // its message list.
        holds(id) {
            return notification(id) !== null;
        },

        // What the shell shows of the application's identity with
        // notification `id`: its source's title (the application's name)
        // and the urgency it gave the notification, by MessageTray.Urgency's
        // names.
        identity(id) {
            const n = notification(id);
            const urgency = Object.entries(MessageTray.Urgency).find(([, value]) => value === n?.urgency);
            return n ? { app_name: n.source?.title ?? null, urgency: urgency?.[0].toLowerCase() ?? n.urgency } : null;
        },

        // Whether the shell holds a notification titled `title`, from any
        // source: those that came through org.gtk.Notifications (as the
        // desktop portal's do) have no id of Notify's.
        holdsTitled(title) {
            return Main.messageTray.getSources()
                .some(source => source.notifications.some(n => n.title === title));
        },

        // How many notifications the shell holds, from every source.
        count() {
            return Main.messageTray.getSources()
                .reduce((sum, source) => sum + source.notifications.length, 0);
        },

        // The banner on screen, once it has slid in: which notification it
        // shows (id, or null for one that came from elsewhere), whether it is
        // expanded and hovered, and where its parts are. The action area
        // grows in with an animation, so `settled` says whether every part
        // has reached its place.
        banner() {
            const tray = Main.messageTray;
            const banner = tray._banner;
            if (!banner || tray._notificationState !== MessageTray.State.SHOWN)
                return null;
            const entry = notifications().find(([, n]) => n === banner.notification);
            const closeButton = banner._closeButton ?? banner._header?.closeButton;
            const buttons = banner._buttonBox ? banner._buttonBox.get_children() : [];
            const moving = [tray._bannerBin, banner, banner._actionBin]
                .some(actor => actor.get_transition('y') || actor.get_transition('scale-y') ||
                               actor.get_transition('height'));
            return {
                id: entry ? entry[0] : null,
                title: banner.notification.title,
                expanded: banner.expanded,
                hover: banner.hover,
                settled: !moving && (!banner.expanded || banner._actionBin.scale_y === 1),
                body: box(banner._bodyStack ?? banner._bodyBin),
                icon: box(banner._iconBin ?? banner._icon),
                close: closeButton?.reactive ? box(closeButton) : null,
                buttons: buttons.map(box).filter(b => b !== null),
            };
        },

        // Where the "Activities" button is, while the overview (which the
        // shell opens at start) is open or moving.
        overview() {
            const overview = Main.overview;
            return {
                open: overview.visible,
                moving: overview.animationInProgress,
                activities: box(Main.panel.statusArea.activities),
            };
        },

        move(x, y) {
            pointer.notify_absolute_motion(now(), x, y);
            return true;
        },

        click(x, y) {
            pointer.notify_absolute_motion(now(), x, y);
            pointer.notify_button(now(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED);
            pointer.notify_button(now(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED);
            return true;
        },
    };
})
