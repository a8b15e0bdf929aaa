// Talks to velk's JSON API on the page's own origin. Every failure becomes an ApiError that carries the
// reply's "status" text, so the page can always say what went wrong.

const tokenKey = 'velk.token';

export const api = '/api/v1';

/** The share link's token when the page was opened as /s/<token>, else null. */
export const shareToken = (() => {
  const match = /^\/s\/([A-Za-z0-9_-]+)\/?$/.exec(window.location.pathname);
  return match ? match[1] : null;
})();

/** The API token kept for this browser tab, or the empty string. */
export function token() {
  return sessionStorage.getItem(tokenKey) ?? '';
}

/** Keeps `value` as the token for this tab; the empty string forgets it. */
export function setToken(value) {
  if (value) sessionStorage.setItem(tokenKey, value);
  else sessionStorage.removeItem(tokenKey);
}

/** A reply that was not a success, or a request that never got one. */
export class ApiError extends Error {
  constructor(status, message) {
    super(status ? `${status}: ${message}` : message);
    this.httpStatus = status;
  }
}

async function failure(reply) {
  let text = reply.statusText || 'request failed';
  try {
    const body = await reply.json();
    if (body && typeof body.status === 'string') text = body.status;
  } catch {
    // Not JSON: the status line is all there is.
  }
  return new ApiError(reply.status, text);
}

/** `url` with the share token added when the page shows a share. */
export function scoped(url) {
  if (!shareToken) return url;
  return `${url}${url.includes('?') ? '&' : '?'}share=${encodeURIComponent(shareToken)}`;
}

/**
 * Sends a request with the token (when one is kept) and the session cookie; resolves to the Response of a 2xx
 * reply, else throws. A 401 also tells the page (event "velk-unauthorized"), which offers to sign in.
 */
export async function request(method, url, { body, headers = {} } = {}) {
  const sent = { ...headers };
  const bearer = token();
  if (bearer) sent.Authorization = `Bearer ${bearer}`;
  // A write with the session cookie must say it comes from this page: no other site can add this header.
  if (method !== 'GET' && method !== 'HEAD') sent['X-Requested-With'] = 'velk';
  if (body !== undefined) sent['Content-Type'] = 'application/json';
  let reply;
  try {
    reply = await fetch(scoped(url), { method, headers: sent, credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    throw new ApiError(0, `the service cannot be reached (${e.message})`);
  }
  if (!reply.ok) {
    if (reply.status === 401) window.dispatchEvent(new CustomEvent('velk-unauthorized', { detail: { method } }));
    throw await failure(reply);
  }
  return reply;
}

/** GET as JSON. */
export async function getJSON(url) {
  return (await request('GET', url)).json();
}

/** The URL of the rel="next" link of a reply, or null. */
export function nextLink(reply) {
  const header = reply.headers.get('Link');
  if (!header) return null;
  for (const part of header.split(',')) {
    const match = /<([^>]*)>\s*;\s*rel="?next"?/.exec(part);
    if (match) return match[1];
  }
  return null;
}

/** The raw bytes' URL of file record `id`. */
export function rawURL(id, { download = false } = {}) {
  return scoped(`${api}/files/${id}/file${download ? '?download=1' : ''}`);
}

/** The URL of a thumbnail of record `id` whose longest edge is `size`; `version` makes it cacheable for good. */
export function thumbnailURL(id, size, version) {
  const v = version ? `&v=${encodeURIComponent(version)}` : '';
  return scoped(`${api}/files/${id}/thumbnail?size=${size}${v}`);
}

/** The URL of the media facts of record `id`. */
export function mediaURL(id) {
  return scoped(`${api}/files/${id}/media`);
}
