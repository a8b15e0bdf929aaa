// The preview pane's content for one file record: the file itself, its media facts and a download link.
import { ApiError, getJSON, mediaURL, rawURL } from './api.js';

const textLimit = 64 * 1024;

export function element(tag, props = {}, ...children) {
  const node = Object.assign(document.createElement(tag), props);
  node.append(...children);
  return node;
}

function downloadLink(file) {
  return element('a', { href: rawURL(file.ID, { download: true }), className: 'download' },
    `Download ${file.RelativePath.split('/').pop()}`);
}

// The first 64 KiB only, by a range request: a large log file must not be read whole into the page. The raw
// route's sniffed Content-Type tells text from other content.
async function readHead(url) {
  const reply = await fetch(url, { headers: { Range: `bytes=0-${textLimit - 1}` }, credentials: 'same-origin' });
  if (!reply.ok) {
    let status = reply.statusText;
    try { status = (await reply.json()).status ?? status; } catch { /* not JSON */ }
    throw new ApiError(reply.status, status);
  }
  const chunks = [];
  let size = 0;
  const reader = reply.body.getReader();
  while (size < textLimit) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    size += value.length;
  }
  reader.cancel().catch(() => {});
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) { bytes.set(chunk, at); at += chunk.length; }
  return { reply, bytes: bytes.subarray(0, textLimit) };
}

async function textPreview(file, report) {
  try {
    const { reply, bytes } = await readHead(rawURL(file.ID));
    const type = reply.headers.get('Content-Type') ?? '';
    if (!type.startsWith('text/')) return element('p', {}, 'No preview for this kind of file.');
    const pre = element('pre', { className: 'text-preview', tabIndex: 0, id: 'preview-text' });
    pre.setAttribute('aria-label', `Start of ${file.RelativePath}`);
    pre.textContent = new TextDecoder('utf-8').decode(bytes) || '(empty file)';
    pre.dataset.status = String(reply.status);
    return pre;
  } catch (e) {
    report(e);
    return element('p', {}, 'The file cannot be read.');
  }
}

// A media element says only that it failed: ask the raw route for its one byte to learn the service's reason.
async function explainMediaError(file, report) {
  try {
    await readHead(rawURL(file.ID));
    report(new ApiError(0, `${file.RelativePath} cannot be shown by this browser`));
  } catch (e) {
    report(e);
  }
}

/** A byte count as people read it. */
export function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return null;
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) { value /= 1000; unit++; }
  return unit === 0 ? `${bytes} bytes` : `${value.toFixed(value < 10 ? 1 : 0)} ${units[unit]}`;
}

function formatDuration(ms) {
  const seconds = Math.round(ms / 1000);
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = String(seconds % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}

function formatTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

/** The rows of the facts list that apply to `media`, as [label, text]. */
export function factRows(media) {
  if (!media) return [];
  const rows = [];
  const add = (label, value) => { if (value !== null && value !== undefined && value !== '') rows.push([label, value]); };
  if (media.Width && media.Height) add('Dimensions', `${media.Width} × ${media.Height}`);
  if (media.DurationMs) add('Duration', formatDuration(media.DurationMs));
  if (media.TakenAt) add('Taken', formatTime(media.TakenAt));
  add('Size', formatSize(media.Size));
  const camera = [media.CameraMake, media.CameraModel].filter(Boolean).join(' ');
  add('Camera', camera);
  add('Title', media.Title);
  add('Artist', media.Artist);
  add('Album', media.Album);
  add('Track', media.Track);
  const codecs = [media.VideoCodec, media.AudioCodec].filter(Boolean).join(' / ');
  add('Codecs', codecs);
  if (media.FrameRate) add('Frame rate', `${Number(media.FrameRate).toFixed(2).replace(/\.?0+$/, '')} fps`);
  if (media.ModifiedAt) add('Modified', formatTime(media.ModifiedAt));
  return rows;
}

async function factsList(file) {
  const list = element('dl', { className: 'facts', id: 'preview-facts' });
  let media = file.Media;
  if (media === undefined || media?.Status === 'pending') {
    try {
      media = await getJSON(mediaURL(file.ID));
    } catch {
      media = null;  // facts are a bonus: the preview stands without them
    }
  }
  if (media?.Status === 'failed' && media.Reason) list.append(element('dt', {}, 'Facts'), element('dd', {}, media.Reason));
  for (const [label, value] of factRows(media)) list.append(element('dt', {}, label), element('dd', {}, String(value)));
  return list;
}

function fullScreenButton(target) {
  const button = element('button', { type: 'button', className: 'full-screen', id: 'preview-full-screen' },
    'Full screen');
  button.addEventListener('click', () => target.requestFullscreen?.().catch(() => {}));
  return button;
}

/** Fills `target` with the preview of `file`; errors go to `report`. */
export async function showPreview(target, file, report) {
  // Arrow keys move faster than a text or the facts arrive: only the newest file's parts are shown.
  const showing = String(file.ID);
  target.dataset.fileId = showing;
  const current = () => target.dataset.fileId === showing;
  const name = file.RelativePath;
  const parts = [element('p', { className: 'preview-path' }, name)];
  let media = null;
  if (file.FileType === 1) {
    media = element('img', { src: rawURL(file.ID), alt: name, className: 'media', id: 'preview-image' });
    parts.push(media);
  } else if (file.FileType === 2) {
    media = element('video', { src: rawURL(file.ID), controls: true, preload: 'metadata', className: 'media',
      id: 'preview-video' });
    media.setAttribute('aria-label', name);
    parts.push(media);
  } else if (file.FileType === 3) {
    const audio = element('audio', { src: rawURL(file.ID), controls: true, preload: 'metadata', id: 'preview-audio' });
    audio.setAttribute('aria-label', name);
    parts.push(audio);
  } else {
    parts.push(await textPreview(file, report));
    if (!current()) return;
  }
  const actions = element('div', { className: 'row' }, downloadLink(file));
  if (media && document.fullscreenEnabled) actions.append(fullScreenButton(media));
  parts.push(actions);
  target.replaceChildren(...parts);
  for (const node of target.querySelectorAll('img, video, audio')) {
    node.addEventListener('error', () => explainMediaError(file, report));
  }
  const facts = await factsList(file);
  if (current()) target.append(facts);
}
