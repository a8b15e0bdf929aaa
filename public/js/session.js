// Who is signed in, the sign-in dialog that a 401 opens, and signing out.
import { api, request, shareToken } from './api.js';
import { report, say } from './messages.js';

const $ = (id) => document.getElementById(id);

/** The signed-in user ({Name, Role, …}) or null; `onChange` runs after a sign-in or sign-out. */
export const session = { user: null, accounts: false, onChange: () => {} };

function render() {
  const user = session.user;
  // The API token acts without a name: nobody is signed in then.
  $('session-name').textContent = user?.Name ? `Signed in as ${user.Name}` : '';
  $('sign-out').hidden = !user?.Name;
  $('sign-in').hidden = Boolean(user?.Name) || Boolean(shareToken) || !session.accounts;
}

/** Asks the service who is signed in. */
export async function loadSession() {
  try {
    const reply = await fetch(`${api}/session`, { credentials: 'same-origin' });
    // 404: this service has no accounts; sign-in is not offered.
    session.accounts = reply.status !== 404;
    session.user = reply.ok ? await reply.json() : null;
  } catch {
    session.user = null;
  }
  render();
}

function openSignIn() {
  if (shareToken) return;
  session.accounts = true;
  render();
  const dialog = $('signin-dialog');
  if (dialog.open) return;
  $('signin-error').hidden = true;
  dialog.showModal();
  $('signin-name').focus();
}

async function signIn(event) {
  event.preventDefault();
  const body = { Name: $('signin-name').value, Password: $('signin-password').value };
  try {
    await request('POST', `${api}/session`, { body });
    $('signin-password').value = '';
    $('signin-dialog').close();
    await loadSession();
    say(`Signed in as ${session.user?.Name ?? body.Name}.`);
    session.onChange();
  } catch (e) {
    $('signin-error').textContent = e.httpStatus === 429 ? 'Too many attempts: wait a while, then try again.' :
      e.httpStatus === 401 ? 'Wrong name or password.' : `Error ${e.message}`;
    $('signin-error').hidden = false;
  }
}

async function signOut() {
  try {
    await request('DELETE', `${api}/session`);
  } catch (e) {
    report(e);
  }
  session.user = null;
  render();
  say('Signed out.');
  session.onChange();
}

/** Wires the session controls; a 401 from any request opens the sign-in dialog. */
export function startSession() {
  $('sign-in').addEventListener('click', openSignIn);
  $('sign-out').addEventListener('click', signOut);
  $('signin-form').addEventListener('submit', signIn);
  $('signin-cancel').addEventListener('click', () => $('signin-dialog').close());
  window.addEventListener('velk-unauthorized', (event) => {
    // A write refused for want of the token is the token form's business while reads are open.
    if (event.detail.method === 'GET' || session.user) openSignIn();
  });
  render();
  return loadSession();
}
