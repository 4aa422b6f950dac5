// Messages to and from the panel that frames the terminal.

export const LIVE_MESSAGE = 'velmora-tesslin-live';
export const CLOSE_MESSAGE = 'velmora-tesslin-close';

export function isFramed(win) {
  try {
    return !!win.parent && win.parent !== win;
  } catch (e) {
    return false;
  }
}

// Tells the panel whether a session is live. The payload is one boolean and carries nothing secret.
export function postLive(win, value) {
  if (!isFramed(win)) return;
  try {
    win.parent.postMessage({ type: LIVE_MESSAGE, live: !!value }, '*');
  } catch (e) {
    // A parent that went away needs no signal.
  }
}

// Calls onClose when the panel asks the terminal to close; only the parent
// frame is listened to.
export function listenForClose(win, onClose) {
  win.addEventListener('message', (event) => {
    if (!isFramed(win) || event.source !== win.parent) return;
    const data = event.data;
    if (!data || typeof data !== 'object' || data.type !== CLOSE_MESSAGE) return;
    onClose();
  });
}
