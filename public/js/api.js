// Talks to velk's JSON API on the page's own origin. Every failure becomes an ApiError that carries the
// reply's "status" text, so the page can always say what went wrong.

const tokenKey = 'velk.token';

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

/** Sends a request with the token (when one is kept); resolves to the Response of a 2xx reply, else throws. */
export async function request(method, url, { body, headers = {} } = {}) {
  const sent = { ...headers };
  const bearer = token();
  if (bearer) sent.Authorization = `Bearer ${bearer}`;
  if (body !== undefined) sent['Content-Type'] = 'application/json';
  let reply;
  try {
    reply = await fetch(url, { method, headers: sent, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    throw new ApiError(0, `the service cannot be reached (${e.message})`);
  }
  if (!reply.ok) throw await failure(reply);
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

export const api = '/api/v1';

/** The raw bytes' URL of file record `id`. */
export function rawURL(id, { download = false } = {}) {
  return `${api}/files/${id}/file${download ? '?download=1' : ''}`;
}
