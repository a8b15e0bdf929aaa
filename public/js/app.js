// The catalogue browser: storages and their folders on the side, the current folder's records as a grid of
// thumbnails or a list (only what is on screen is in the document), a preview pane with the media facts.
import { api, getJSON, nextLink, request, scoped, setToken, shareToken, thumbnailURL, token } from './api.js';
import { openShare, startAdmin } from './admin.js';
import { report, say } from './messages.js';
import { element, formatSize, showPreview } from './preview.js';
import { session, startSession } from './session.js';
import { VirtualView } from './virtual_view.js';

const pageSize = 500;
const pollInterval = 5000;
const searchDelay = 250;
const typeNames = ['text', 'image', 'video', 'audio'];
const $ = (id) => document.getElementById(id);

const state = {
  storages: [],
  storageID: null,
  folder: '',         // the current folder: "" for the top, else ending in "/"
  next: null,         // URL of the next page, or null when the list is complete
  pending: null,      // URL of the page being asked for; a reply for another is stale
  loading: false,
  signature: '',      // what the first page and the folders looked like, to notice changes on disk
  selected: null,     // the file record shown in the preview
};

let view = null;

function formatTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function fileName(path) {
  return path.slice(path.lastIndexOf('/') + 1);
}

// Signed out with accounts on, a 401 is answered by the sign-in dialog it opens: no error message beside it.
function reportUnlessSigningIn(error) {
  if (error.httpStatus === 401 && session.accounts && !session.user?.Name) return;
  report(error);
}

function canWrite() {
  return !shareToken && (session.user === null ? true : session.user.Role === 'admin');
}

// ---- storages and folders

function renderStorages() {
  const list = $('storage-list');
  list.replaceChildren(...state.storages.map((storage) => {
    const button = element('button', { type: 'button', className: 'storage', title: `Storage ${storage.ID}` },
      storage.AbsolutePath);
    button.dataset.id = storage.ID;
    button.setAttribute('aria-pressed', String(storage.ID === state.storageID));
    button.addEventListener('click', () => selectStorage(storage.ID));
    return element('li', {}, button);
  }));
  $('storages-empty').hidden = state.storages.length > 0;
  $('scan').disabled = state.storageID === null;
}

async function loadRoots() {
  try {
    const roots = await getJSON(`${api}/storage-roots`);
    $('root-options').replaceChildren(...roots.map((root) => element('option', { value: root })));
    $('storage-roots').textContent = roots.length ? `Allowed below: ${roots.join(', ')}` :
      'No directory may be added: the service has no storage roots configured.';
    if (roots.length) $('storage-path').placeholder = roots[0];
  } catch {
    $('storage-roots').textContent = '';
  }
}

async function loadStorages() {
  try {
    state.storages = await getJSON(`${api}/storages`);
  } catch (e) {
    reportUnlessSigningIn(e);
    state.storages = [];
  }
  if (!state.storages.some((s) => s.ID === state.storageID)) state.storageID = state.storages[0]?.ID ?? null;
  renderStorages();
  await reloadFiles();
}

function selectStorage(id) {
  state.storageID = id;
  state.folder = '';
  renderStorages();
  clearPreview();
  reloadFiles();
}

function openFolder(path) {
  state.folder = path;
  clearPreview();
  reloadFiles();
}

function renderBreadcrumbs() {
  const trail = $('breadcrumbs');
  const storage = state.storages.find((s) => s.ID === state.storageID);
  if (shareToken || !storage) {
    trail.replaceChildren();
    return;
  }
  const crumbs = [['', storage.AbsolutePath]];
  let path = '';
  for (const part of state.folder.split('/').filter(Boolean)) {
    path += `${part}/`;
    crumbs.push([path, part]);
  }
  trail.replaceChildren(...crumbs.map(([target, label], i) => {
    if (i === crumbs.length - 1) {
      const here = element('span', {}, label);
      here.setAttribute('aria-current', 'location');
      return element('li', {}, here);
    }
    const button = element('button', { type: 'button', className: 'crumb' }, label);
    button.addEventListener('click', () => openFolder(target));
    return element('li', {}, button);
  }));
}

async function loadFolders() {
  if (shareToken || state.storageID === null || searchText() !== '') return [];
  const folders = [];
  let url = `${api}/storages/${state.storageID}/folders?limit=1000${state.folder ? `&path=${encodeURIComponent(state.folder)}` : ''}`;
  try {
    while (url && folders.length < 5000) {
      const reply = await request('GET', url);
      folders.push(...await reply.json());
      url = nextLink(reply);
    }
  } catch (e) {
    if (e.httpStatus !== 404) reportUnlessSigningIn(e);
  }
  return folders;
}

function renderFolders(folders) {
  $('folder-list').replaceChildren(...folders.map((folder) => {
    const button = element('button', { type: 'button', className: 'folder' },
      element('span', { className: 'folder-name' }, folder.Name),
      element('span', { className: 'count' }, `${folder.Files} file${folder.Files === 1 ? '' : 's'}`));
    button.dataset.path = folder.Path;
    button.addEventListener('click', () => openFolder(folder.Path));
    return element('li', {}, button);
  }));
}

// ---- files

function searchText() {
  return $('search').value.trim();
}

function listURL() {
  const query = new URLSearchParams({ limit: String(pageSize), include: 'media' });
  if (!shareToken) {
    query.set('storage', String(state.storageID));
    if (state.folder) query.set('path', state.folder);
    // A search looks through the whole folder below; browsing shows the folder's own files.
    if (searchText() === '') {
      if (state.folder) query.set('depth', '1');
    } else {
      query.set('q', searchText());
    }
  } else if (searchText() !== '') {
    query.set('q', searchText());
  }
  const type = $('filter-type').value;
  if (type !== '') query.set('type', type);
  const order = $('sort').value;
  if (order !== '') query.set('order', order);
  return `${api}/files?${query}`;
}

function thumbnail(file) {
  const kind = typeNames[file.FileType] ?? 'text';
  const icon = element('img', { src: `/icons/${kind}.svg`, alt: '', className: 'icon', width: 20, height: 20 });
  if (!(file.FileType === 1 || file.FileType === 2) || file.Media?.Status === 'failed') return icon;
  const version = file.Media?.Version;
  const image = element('img', {
    src: thumbnailURL(file.ID, 256, version), alt: '', className: 'thumb', loading: 'lazy', decoding: 'async',
  });
  image.srcset = `${thumbnailURL(file.ID, 256, version)} 256w, ${thumbnailURL(file.ID, 512, version)} 512w`;
  image.sizes = '176px';
  // No thumbnail (not configured, no decoder for it): the type's icon stands in.
  image.addEventListener('error', () => image.replaceWith(Object.assign(icon, { className: 'icon fallback' })),
    { once: true });
  return image;
}

function fileCell(file, mode) {
  const kind = typeNames[file.FileType] ?? 'text';
  const button = element('button', { type: 'button', className: 'file' });
  button.dataset.id = file.ID;
  const label = element('span', { className: 'visually-hidden' }, `${kind}: `);
  const path = element('span', { className: 'path' }, state.folder && !searchText() && !shareToken ?
    file.RelativePath.slice(state.folder.length) : file.RelativePath);
  path.title = file.RelativePath;
  if (mode === 'grid') {
    button.append(element('span', { className: 'frame' }, thumbnail(file)), label, path);
  } else {
    const icon = element('img', { src: `/icons/${kind}.svg`, alt: '', width: 20, height: 20 });
    const time = element('time', { dateTime: file.UpdatedAt }, formatTime(file.UpdatedAt));
    const size = element('span', { className: 'size' }, formatSize(file.Media?.Size) ?? '');
    button.append(icon, label, path, size, time);
  }
  if (state.selected?.ID === file.ID) button.setAttribute('aria-current', 'true');
  button.addEventListener('click', () => selectFile(file));
  return element('div', {}, button);
}

function updateSummary() {
  const more = state.next !== null;
  const count = view.items.length;
  $('files-summary').textContent = state.storageID === null && !shareToken ? '' :
    count === 0 && !more ? 'No files here.' : `${count} file${count === 1 ? '' : 's'}${more ? ', more below' : ''}.`;
}

async function loadPage(url) {
  if (state.loading || url === null) return;
  state.loading = true;
  try {
    const reply = await request('GET', url);
    const files = await reply.json();
    if (url !== state.pending) return;  // a newer list was asked for meanwhile
    state.next = nextLink(reply);
    state.pending = state.next;
    view.append(files);
  } catch (e) {
    state.next = null;
    report(e);
  } finally {
    state.loading = false;
    updateSummary();
  }
}

function signatureOf(files, folders) {
  return JSON.stringify([files.map((f) => [f.ID, f.UpdatedAt, f.Media?.Version ?? null]),
    folders.map((f) => [f.Path, f.Files, f.UpdatedAt])]);
}

async function reloadFiles({ keepScroll = false } = {}) {
  const scrolled = $('file-view').scrollTop;
  state.next = null;
  state.loading = false;
  renderBreadcrumbs();
  $('share-folder').hidden = !canWrite() || state.storageID === null || !session.user;
  if (state.storageID === null && !shareToken) {
    view.setItems([]);
    renderFolders([]);
    updateSummary();
    return;
  }
  const url = listURL();
  state.pending = url;
  try {
    const [reply, folders] = await Promise.all([request('GET', url), loadFolders()]);
    const files = await reply.json();
    if (url !== state.pending) return;
    state.next = nextLink(reply);
    state.pending = state.next;
    state.signature = signatureOf(files, folders);
    renderFolders(folders);
    view.setItems(files);
    if (keepScroll) {
      $('file-view').scrollTop = scrolled;
      view.render();
    }
  } catch (e) {
    state.pending = null;
    view.setItems([]);
    reportUnlessSigningIn(e);
  }
  updateSummary();
}

// Files that appear or vanish on disk reach the catalogue by themselves; the page asks every few seconds whether
// its first page or its folders changed (one small request each), and redraws only then.
async function pollForChanges() {
  if (document.hidden || state.loading || (state.storageID === null && !shareToken)) return;
  const url = listURL();
  try {
    const [reply, folders] = await Promise.all([fetch(scoped(url), { credentials: 'same-origin',
      headers: token() ? { Authorization: `Bearer ${token()}` } : {} }), loadFolders()]);
    if (!reply.ok || url !== listURL()) return;
    const signature = signatureOf(await reply.json(), folders);
    if (signature !== state.signature) await reloadFiles({ keepScroll: true });
  } catch {
    // The next poll tries again.
  }
}

// ---- preview and edits

function clearPreview() {
  state.selected = null;
  $('preview-body').replaceChildren();
  $('preview-empty').hidden = false;
  $('edit-form').hidden = true;
  $('preview-nav').hidden = true;
  for (const other of document.querySelectorAll('.file[aria-current]')) other.removeAttribute('aria-current');
}

async function selectFile(file) {
  for (const other of document.querySelectorAll('.file[aria-current]')) other.removeAttribute('aria-current');
  view.nodeOf(file.ID)?.querySelector('.file')?.setAttribute('aria-current', 'true');
  state.selected = file;
  $('preview-empty').hidden = true;
  $('preview-nav').hidden = false;
  $('edit-path').value = file.RelativePath;
  $('edit-type').value = String(file.FileType);
  $('edit-form').hidden = !canWrite();
  $('share-file').hidden = !canWrite() || !session.user;
  // Stacked on a narrow screen, the preview is below the list: bring it into view.
  if (window.matchMedia('(max-width: 900px)').matches) $('preview-heading').scrollIntoView();
  await showPreview($('preview-body'), file, report);
}

function step(delta) {
  if (!state.selected) return;
  const index = view.items.findIndex((f) => f.ID === state.selected.ID);
  const target = index + delta;
  if (index < 0 || target < 0 || target >= view.items.length) return;
  view.reveal(target);
  selectFile(view.items[target]);
  if (target >= view.items.length - 5 && state.next) loadPage(state.next);
}

async function saveRecord(event) {
  event.preventDefault();
  const file = state.selected;
  if (!file) return;
  try {
    const reply = await request('PATCH', `${api}/files/${file.ID}`, {
      body: { RelativePath: $('edit-path').value, FileType: Number($('edit-type').value) },
    });
    const stored = await reply.json();
    say(`Record ${stored.ID} saved.`);
    view.replace(stored);
    await selectFile(stored);
  } catch (e) {
    report(e);
  }
}

async function deleteRecord() {
  const file = state.selected;
  if (!file) return;
  if (!window.confirm(`Delete the record of ${file.RelativePath}? The file on disk stays.`)) return;
  try {
    await request('DELETE', `${api}/files/${file.ID}`);
    view.remove(file.ID);
    updateSummary();
    clearPreview();
    say(`Record ${file.ID} deleted.`);
  } catch (e) {
    report(e);
  }
}

async function addStorage(event) {
  event.preventDefault();
  const input = $('storage-path');
  try {
    const reply = await request('POST', `${api}/storages`, { body: { AbsolutePath: input.value.trim() } });
    const storage = await reply.json();
    input.value = '';
    state.storageID = storage.ID;
    state.folder = '';
    clearPreview();
    await loadStorages();
    say(`Storage ${storage.ID} added: ${storage.AbsolutePath}`);
  } catch (e) {
    report(e);
  }
}

async function scanStorage() {
  if (state.storageID === null) return;
  const button = $('scan');
  button.disabled = true;
  say('Scanning…');
  try {
    const result = await (await request('POST', `${api}/storages/${state.storageID}/scan`)).json();
    const sync = ['removed', 'moved', 'changed'].filter((k) => k in result).map((k) => `${result[k]} ${k}`);
    say(`Scan finished: ${result.added} added, ${result.existing} already catalogued, ${result.skipped} skipped` +
      (sync.length ? `, ${sync.join(', ')}` : '') +
      (result.truncated ? '; it stopped at its limit, scan again for the rest.' : '.'));
    await reloadFiles();
  } catch (e) {
    report(e);
  } finally {
    button.disabled = state.storageID === null;
  }
}

// ---- start

function setMode(mode) {
  localStorage.setItem('velk.view', mode);
  for (const button of document.querySelectorAll('#view-switch button')) {
    button.setAttribute('aria-pressed', String(button.dataset.mode === mode));
  }
  view.setMode(mode);
}

function startShareView() {
  document.body.classList.add('shared');
  $('files-heading').textContent = 'Shared with you';
  reloadFiles();
}

function start() {
  view = new VirtualView($('file-view'), {
    render: fileCell,
    onNearEnd: () => { if (state.next) loadPage(state.next); },
  });
  setMode(localStorage.getItem('velk.view') === 'list' ? 'list' : 'grid');
  for (const button of document.querySelectorAll('#view-switch button')) {
    button.addEventListener('click', () => setMode(button.dataset.mode));
  }
  let searchTimer = null;
  $('search').addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => { clearPreview(); reloadFiles(); }, searchDelay);
  });
  $('filter-form').addEventListener('submit', (event) => {
    event.preventDefault();
    clearTimeout(searchTimer);
    clearPreview();
    reloadFiles();
  });
  $('filter-type').addEventListener('change', () => { clearPreview(); reloadFiles(); });
  $('sort').addEventListener('change', () => { clearPreview(); reloadFiles(); });
  $('preview-prev').addEventListener('click', () => step(-1));
  $('preview-next').addEventListener('click', () => step(1));
  document.addEventListener('keydown', (event) => {
    if (!state.selected || event.altKey || event.ctrlKey || event.metaKey) return;
    if (event.target.closest?.('input, select, textarea, video, audio, dialog')) return;
    if (event.key === 'ArrowRight' || event.key === 'ArrowDown') { event.preventDefault(); step(1); }
    if (event.key === 'ArrowLeft' || event.key === 'ArrowUp') { event.preventDefault(); step(-1); }
  });
  setInterval(pollForChanges, pollInterval);
  if (shareToken) {
    startShareView();
    return;
  }
  $('token').value = token();
  $('token-form').addEventListener('submit', (event) => {
    event.preventDefault();
    setToken($('token').value);
    say($('token').value ? 'Token kept for this tab.' : 'No token: writes are sent without one.');
  });
  $('token-clear').addEventListener('click', () => {
    setToken('');
    $('token').value = '';
    say('Token forgotten.');
  });
  $('storage-form').addEventListener('submit', addStorage);
  $('scan').addEventListener('click', scanStorage);
  $('edit-form').addEventListener('submit', saveRecord);
  $('delete').addEventListener('click', deleteRecord);
  $('share-file').addEventListener('click', () => {
    if (state.selected) openShare({ FileID: state.selected.ID }, state.selected.RelativePath);
  });
  $('share-folder').addEventListener('click', () => {
    const storage = state.storages.find((s) => s.ID === state.storageID);
    openShare({ StorageID: state.storageID, Path: state.folder }, `${storage?.AbsolutePath ?? ''}${state.folder}`);
  });
  startAdmin();
  session.onChange = () => {
    $('open-admin').hidden = session.user?.Role !== 'admin';
    loadRoots();
    loadStorages();
  };
  startSession().then(() => session.onChange());
}

start();
