// The preview pane's content for one file record.
import { ApiError, rawURL } from './api.js';

const textLimit = 64 * 1024;

function element(tag, props = {}, ...children) {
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
  const reply = await fetch(url, { headers: { Range: `bytes=0-${textLimit - 1}` } });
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

/** Fills `target` with the preview of `file`; errors go to `report`. */
export async function showPreview(target, file, report) {
  const name = file.RelativePath;
  const parts = [element('p', { className: 'preview-path' }, name)];
  if (file.FileType === 1) {
    parts.push(element('img', { src: rawURL(file.ID), alt: name, className: 'media', id: 'preview-image' }));
  } else if (file.FileType === 2) {
    const video = element('video', { src: rawURL(file.ID), controls: true, preload: 'metadata', className: 'media',
      id: 'preview-video' });
    video.setAttribute('aria-label', name);
    parts.push(video);
  } else if (file.FileType === 3) {
    const audio = element('audio', { src: rawURL(file.ID), controls: true, preload: 'metadata', id: 'preview-audio' });
    audio.setAttribute('aria-label', name);
    parts.push(audio);
  } else {
    parts.push(await textPreview(file, report));
  }
  parts.push(downloadLink(file));
  target.replaceChildren(...parts);
  for (const media of target.querySelectorAll('img, video, audio')) {
    media.addEventListener('error', () => explainMediaError(file, report));
  }
}
