// The admin's pages: users and share links, and the "Share…" dialog that makes a link.
import { api, getJSON, request } from './api.js';
import { element } from './preview.js';
import { report, say } from './messages.js';

const $ = (id) => document.getElementById(id);

function storagesText(storages) {
  return storages === null || storages === undefined ? 'all storages' : `storages ${storages.join(', ')}`;
}

async function renderUsers() {
  const users = await getJSON(`${api}/users`);
  $('user-list').replaceChildren(...users.map((user) => {
    const remove = element('button', { type: 'button', className: 'danger' }, 'Remove');
    remove.setAttribute('aria-label', `Remove ${user.Name}`);
    remove.addEventListener('click', async () => {
      if (!window.confirm(`Remove the user ${user.Name}?`)) return;
      try {
        await request('DELETE', `${api}/users/${user.ID}`);
        say(`User ${user.Name} removed.`);
        await renderUsers();
      } catch (e) { report(e); }
    });
    return element('li', {}, element('span', {}, `${user.Name} (${user.Role}, ${storagesText(user.Storages)})`), remove);
  }));
}

async function addUser(event) {
  event.preventDefault();
  const list = $('user-storages').value.trim();
  const body = {
    Name: $('user-name').value, Role: $('user-role').value, Password: $('user-password').value,
    Storages: list === '' ? null : list.split(/[\s,]+/).filter(Boolean).map(Number),
  };
  try {
    await request('POST', `${api}/users`, { body });
    $('user-form').reset();
    say(`User ${body.Name} added.`);
    await renderUsers();
  } catch (e) { report(e); }
}

function describeShare(share) {
  const what = share.FileID ? `file ${share.FileID}` : `storage ${share.StorageID}, ${share.Path || 'everything'}`;
  return `${what}; ${share.ExpiresAt ? `expires ${new Date(share.ExpiresAt).toLocaleString()}` : 'never expires'}`;
}

async function renderShares() {
  const shares = await getJSON(`${api}/shares`);
  $('share-list').replaceChildren(...shares.map((share) => {
    const revoke = element('button', { type: 'button', className: 'danger' }, 'Revoke');
    revoke.setAttribute('aria-label', `Revoke share ${share.ID}`);
    revoke.addEventListener('click', async () => {
      try {
        await request('DELETE', `${api}/shares/${share.ID}`);
        say(`Share ${share.ID} revoked.`);
        await renderShares();
      } catch (e) { report(e); }
    });
    return element('li', {}, element('span', {}, describeShare(share)), revoke);
  }));
}

async function openAdmin() {
  try {
    await Promise.all([renderUsers(), renderShares()]);
    $('admin-dialog').showModal();
  } catch (e) { report(e); }
}

let shareTarget = null;

/** Opens the dialog that makes a link to `target`: {FileID} or {StorageID, Path}, with `label` to show. */
export function openShare(target, label) {
  shareTarget = target;
  $('share-what').textContent = label;
  $('share-link').value = '';
  $('share-result').hidden = true;
  $('share-dialog').showModal();
}

async function makeShare(event) {
  event.preventDefault();
  const days = $('share-expiry').value;
  try {
    const reply = await request('POST', `${api}/shares`, {
      body: { ...shareTarget, ExpiresIn: days === '' ? null : Number(days) * 86400 },
    });
    const share = await reply.json();
    $('share-link').value = new URL(share.URL, window.location.origin).href;
    $('share-result').hidden = false;
    $('share-link').select();
  } catch (e) { report(e); }
}

/** Wires the admin dialogs. */
export function startAdmin() {
  $('open-admin').addEventListener('click', openAdmin);
  $('admin-close').addEventListener('click', () => $('admin-dialog').close());
  $('user-form').addEventListener('submit', addUser);
  $('share-form').addEventListener('submit', makeShare);
  $('share-close').addEventListener('click', () => $('share-dialog').close());
  $('share-copy').addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText($('share-link').value);
      say('Link copied.');
    } catch {
      $('share-link').select();
      say('Select the link and copy it.');
    }
  });
}
