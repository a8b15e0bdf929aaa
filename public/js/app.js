// The catalogue browser: storages on the side, the chosen storage's files page by page, a preview pane.
import { api, getJSON, nextLink, request, setToken, token } from './api.js';
import { showPreview } from './preview.js';

const pageSize = 100;
const typeNames = ['text', 'image', 'video', 'audio'];
const $ = (id) => document.getElementById(id);

const state = {
  storages: [],
  storageID: null,
  next: null,       // URL of the next page, or null when the list is complete
  loading: false,
  count: 0,
  selected: null,   // the file record shown in the preview
};

function showMessage(text, kind) {
  const box = $('message');
  box.textContent = text;
  box.className = `message ${kind}`;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  box.hidden = false;
}

/** Shows an error's text; nothing that fails stays silent. */
function report(error) {
  showMessage(`Error ${error.message}`, 'error');
}

function say(text) {
  showMessage(text, 'info');
}

function formatTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

// ---- storages

function renderStorages() {
  const list = $('storage-list');
  list.replaceChildren(...state.storages.map((storage) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'storage';
    button.dataset.id = storage.ID;
    button.setAttribute('aria-pressed', String(storage.ID === state.storageID));
    button.textContent = storage.AbsolutePath;
    button.title = `Storage ${storage.ID}`;
    button.addEventListener('click', () => selectStorage(storage.ID));
    const item = document.createElement('li');
    item.append(button);
    return item;
  }));
  $('storages-empty').hidden = state.storages.length > 0;
  $('scan').disabled = state.storageID === null;
}

async function loadStorages() {
  try {
    state.storages = await getJSON(`${api}/storages`);
  } catch (e) {
    report(e);
    state.storages = [];
  }
  if (state.storageID === null && state.storages.length > 0) state.storageID = state.storages[0].ID;
  renderStorages();
  await reloadFiles();
}

function selectStorage(id) {
  state.storageID = id;
  renderStorages();
  clearPreview();
  reloadFiles();
}

async function addStorage(event) {
  event.preventDefault();
  const input = $('storage-path');
  try {
    const reply = await request('POST', `${api}/storages`, { body: { AbsolutePath: input.value.trim() } });
    const storage = await reply.json();
    input.value = '';
    state.storageID = storage.ID;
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
    say(`Scan finished: ${result.added} added, ${result.existing} already catalogued, ${result.skipped} skipped` +
      (result.truncated ? '; it stopped at its limit, scan again for the rest.' : '.'));
    await reloadFiles();
  } catch (e) {
    report(e);
  } finally {
    button.disabled = state.storageID === null;
  }
}

// ---- files

function listURL() {
  const query = new URLSearchParams({ limit: String(pageSize), storage: String(state.storageID) });
  const type = $('filter-type').value;
  const path = $('filter-path').value;
  if (type !== '') query.set('type', type);
  if (path !== '') query.set('path', path);
  return `${api}/files?${query}`;
}

function fileItem(file) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'file';
  button.dataset.id = file.ID;
  const kind = typeNames[file.FileType] ?? 'text';
  const icon = document.createElement('img');
  icon.src = `icons/${kind}.svg`;
  icon.alt = '';
  icon.width = 20;
  icon.height = 20;
  const label = document.createElement('span');
  label.className = 'visually-hidden';
  label.textContent = `${kind}: `;
  const path = document.createElement('span');
  path.className = 'path';
  path.textContent = file.RelativePath;
  const time = document.createElement('time');
  time.dateTime = file.UpdatedAt;
  time.textContent = formatTime(file.UpdatedAt);
  button.append(icon, label, path, time);
  button.addEventListener('click', () => selectFile(file, button));
  const item = document.createElement('li');
  item.append(button);
  return item;
}

function updateSummary() {
  const more = state.next !== null;
  $('files-summary').textContent = state.storageID === null ? '' :
    state.count === 0 && !more ? 'No files match.' : `${state.count} file${state.count === 1 ? '' : 's'} shown${more ? ', more below' : ''}.`;
  $('more').hidden = !more;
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
    $('file-list').append(...files.map(fileItem));
    state.count += files.length;
  } catch (e) {
    state.next = null;
    report(e);
  } finally {
    state.loading = false;
    updateSummary();
  }
  // A short page on a tall screen leaves the sentinel visible: keep filling.
  if (state.next !== null && sentinelVisible()) loadPage(state.next);
}

function sentinelVisible() {
  const box = $('sentinel').getBoundingClientRect();
  return box.top < window.innerHeight + 200;
}

async function reloadFiles() {
  $('file-list').replaceChildren();
  state.count = 0;
  state.next = null;
  state.loading = false;
  if (state.storageID === null) {
    updateSummary();
    return;
  }
  state.pending = listURL();
  await loadPage(state.pending);
}

// ---- preview and edits

function clearPreview() {
  state.selected = null;
  $('preview-body').replaceChildren();
  $('preview-empty').hidden = false;
  $('edit-form').hidden = true;
}

async function selectFile(file, button) {
  for (const other of document.querySelectorAll('.file[aria-current]')) other.removeAttribute('aria-current');
  button?.setAttribute('aria-current', 'true');
  state.selected = file;
  $('preview-empty').hidden = true;
  $('edit-path').value = file.RelativePath;
  $('edit-type').value = String(file.FileType);
  $('edit-form').hidden = false;
  // Stacked on a narrow screen, the preview is below the list: bring it into view.
  if (window.matchMedia('(max-width: 900px)').matches) $('preview-heading').scrollIntoView();
  await showPreview($('preview-body'), file, report);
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
    const button = document.querySelector(`.file[data-id="${stored.ID}"]`);
    if (button) {
      const item = fileItem(stored);
      button.parentElement.replaceWith(item);
      await selectFile(stored, item.querySelector('button'));
    }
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
    document.querySelector(`.file[data-id="${file.ID}"]`)?.parentElement.remove();
    state.count -= 1;
    updateSummary();
    clearPreview();
    say(`Record ${file.ID} deleted.`);
  } catch (e) {
    report(e);
  }
}

// ---- start

function start() {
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
  $('filter-form').addEventListener('submit', (event) => {
    event.preventDefault();
    clearPreview();
    reloadFiles();
  });
  $('filter-type').addEventListener('change', () => { clearPreview(); reloadFiles(); });
  $('more').addEventListener('click', () => loadPage(state.next));
  $('edit-form').addEventListener('submit', saveRecord);
  $('delete').addEventListener('click', deleteRecord);
  new IntersectionObserver((entries) => {
    if (entries.some((entry) => entry.isIntersecting)) loadPage(state.next);
  }, { rootMargin: '200px' }).observe($('sentinel'));
  loadStorages();
}

start();
