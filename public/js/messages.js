// The page's one message area: fixed at the bottom of the viewport, so a message is seen wherever the user is.

const $ = (id) => document.getElementById(id);
let hideTimer = null;

function showMessage(text, kind) {
  const box = $('message');
  box.textContent = text;
  box.className = `message ${kind}`;
  box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
  box.hidden = false;
  clearTimeout(hideTimer);
  // Errors stay until the next message; news fades after a while.
  if (kind !== 'error') hideTimer = setTimeout(() => { box.hidden = true; }, 8000);
}

/** Shows an error's text; nothing that fails stays silent. */
export function report(error) {
  showMessage(`Error ${error.message}`, 'error');
}

/** Shows a piece of news. */
export function say(text) {
  showMessage(text, 'info');
}
