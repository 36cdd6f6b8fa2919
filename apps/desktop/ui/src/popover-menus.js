// The right-click menus of the popover's rows: a person, an own device, an invitation sent.
import { folderName } from './format.js';

/**
 * The menu items of each kind of row. `action(key, run, successText)` runs one call with the
 * row's busy mark and its toast; `openContact` and `openDevice` open the drop window.
 */
export function rowMenus({ api, notify, action, openContact, openDevice }) {
  const contact = (c) => {
    const name = c.user.name;
    const uid = c.user.id;
    const items = [
      { label: 'Send files…', icon: 'files', onSelect: () => openContact(c) },
      {
        label: 'Save their files to…',
        icon: 'inbox',
        onSelect: async () => {
          try {
            const [dir] = await api.pickFiles({
              directory: true,
              multiple: false,
              title: `Where should ${name}'s files go?`,
            });
            if (!dir) return;
            await api.setContactFolder(uid, dir);
            notify(`${name}'s files now go to ${folderName(dir)}`, 'success');
          } catch (e) {
            // A failed folder choice shows nothing; the next state tells.
          }
        },
      },
    ];
    if (c.folder) {
      items.push({
        label: 'Use the default folder',
        icon: 'refresh',
        onSelect: () => api.setContactFolder(uid, null).catch(() => {}),
      });
    }
    items.push(
      c.auto_accept
        ? {
            label: 'Ask before receiving',
            icon: 'inbox',
            onSelect: () =>
              action(uid, () => api.setAutoAccept(uid, false), `You'll be asked before ${name}'s files start`),
          }
        : {
            label: 'Accept files automatically',
            icon: 'check',
            onSelect: () =>
              action(uid, () => api.setAutoAccept(uid, true), `${name}'s files will start without asking`),
          },
      'sep',
      {
        label: 'Remove…',
        icon: 'trash',
        onSelect: () => action(uid, () => api.contactAction(uid, 'remove'), `${name} removed`),
      },
      {
        label: 'Block…',
        icon: 'block',
        danger: true,
        onSelect: () => action(uid, () => api.contactAction(uid, 'block'), `${name} blocked`),
      },
    );
    return items;
  };

  const device = (dev) => [
    { label: 'Send files…', icon: 'files', onSelect: () => openDevice(dev) },
    'sep',
    {
      label: 'Remove from my account…',
      icon: 'trash',
      danger: true,
      onSelect: () => action(dev.id, () => api.removeDevice(dev.id), `${dev.name} removed`),
    },
  ];

  const outgoing = (c) => [
    {
      label: 'Cancel invitation',
      icon: 'close',
      onSelect: () => action(c.user.id, () => api.contactAction(c.user.id, 'remove')),
    },
  ];

  return { contact, device, outgoing };
}
