// The transfers' corner of the page: a small files button (shown on hover or focus)
// with its menu, the hidden file picker, the line that asks for a remote path, and one
// line per transfer above the terminal, so that nothing is written into the program's
// screen. Esc on a line cancels its transfer (or dismisses an ended one).

const AUTO_HIDE_MS = 15000;

function element(doc, tag, props = {}, children = []) {
  const node = doc.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'className') node.className = value;
    else if (key === 'text') node.textContent = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) node.appendChild(child);
  return node;
}

// Builds the view in `doc.body`. `actions`: pickedFiles(files), askedPath(path),
// cancel(transfer), answer(transfer, replace), refocus().
export function createTransferView(doc, actions) {
  const picker = element(doc, 'input', { type: 'file', multiple: '', hidden: '', 'aria-hidden': 'true' });
  picker.addEventListener('change', () => {
    const files = Array.from(picker.files || []);
    picker.value = '';
    if (files.length) actions.pickedFiles(files);
    else actions.refocus();
  });

  const button = element(doc, 'button', { id: 'files-button', type: 'button', title: 'Files', 'aria-haspopup': 'menu',
    text: '⇅' });
  const uploadItem = element(doc, 'button', { type: 'button', role: 'menuitem', text: 'Upload files… (Ctrl+Shift+U)' });
  const downloadItem = element(doc, 'button', { type: 'button', role: 'menuitem',
    text: 'Download a file… (Ctrl+Shift+D)' });
  const menu = element(doc, 'div', { id: 'files-menu', role: 'menu', hidden: '' }, [uploadItem, downloadItem]);
  const corner = element(doc, 'div', { id: 'files-corner' }, [button, menu]);

  const pathInput = element(doc, 'input', { type: 'text', spellcheck: 'false', autocomplete: 'off',
    'aria-label': 'Remote file to download' });
  const pathLabel = element(doc, 'label', { text: 'Download: ' });
  const pathRow = element(doc, 'div', { id: 'files-ask', hidden: '' }, [pathLabel, pathInput]);
  const list = element(doc, 'div', { id: 'transfers', role: 'status', 'aria-live': 'polite' }, [pathRow]);

  doc.body.appendChild(picker);
  doc.body.appendChild(corner);
  doc.body.appendChild(list);

  const closeMenu = () => {
    menu.hidden = true;
    button.setAttribute('aria-expanded', 'false');
  };
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    menu.hidden = !menu.hidden;
    button.setAttribute('aria-expanded', String(!menu.hidden));
    if (!menu.hidden) uploadItem.focus();
  });
  uploadItem.addEventListener('click', () => {
    closeMenu();
    pickFiles();
  });
  downloadItem.addEventListener('click', () => {
    closeMenu();
    actions.askForPath();
  });
  menu.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      closeMenu();
      actions.refocus();
    }
  });
  doc.addEventListener('click', (event) => {
    if (!corner.contains(event.target)) closeMenu();
  });

  pathInput.addEventListener('keydown', (event) => {
    event.stopPropagation();
    // Handled here: the key must not reach the terminal, which gets the focus back.
    if (event.key === 'Enter' || event.key === 'Escape') event.preventDefault();
    if (event.key === 'Enter') {
      const path = pathInput.value.trim();
      pathRow.hidden = true;
      pathInput.value = '';
      if (path) actions.askedPath(path);
      actions.refocus();
    } else if (event.key === 'Escape') {
      pathRow.hidden = true;
      pathInput.value = '';
      actions.refocus();
    }
  });

  const lines = new Map();

  function pickFiles() {
    try {
      picker.click();
    } catch (e) {
      // No picker in this browser: dropping files still works.
    }
  }

  function askPath(label) {
    pathLabel.textContent = `Download (relative to ${label}): `;
    pathRow.hidden = false;
    pathInput.focus();
  }

  function remove(transfer) {
    const line = lines.get(transfer);
    if (!line) return;
    lines.delete(transfer);
    line.node.remove();
  }

  // Draws a transfer's line: its text, and the buttons its state needs.
  function show(transfer) {
    let line = lines.get(transfer);
    if (!line) {
      const text = element(doc, 'span', { className: 'text' });
      const buttons = element(doc, 'span', { className: 'buttons' });
      const node = element(doc, 'div', { className: 'transfer', tabindex: '0' }, [text, buttons]);
      node.addEventListener('keydown', (event) => {
        if (event.key !== 'Escape') return;
        event.preventDefault();
        event.stopPropagation();
        if (transfer.ended) remove(transfer);
        else actions.cancel(transfer);
        actions.refocus();
      });
      line = { node, text, buttons, state: '' };
      lines.set(transfer, line);
      list.insertBefore(node, pathRow);
    }
    line.text.textContent = transfer.text;
    line.node.dataset.state = transfer.ended ? transfer.outcome : transfer.state;
    const key = transfer.ended ? 'ended' : transfer.state;
    if (line.state === key) return;
    line.state = key;
    line.buttons.replaceChildren();
    const add = (label, title, onClick) => {
      const b = element(doc, 'button', { type: 'button', title, text: label });
      b.addEventListener('click', (event) => {
        event.stopPropagation();
        onClick();
      });
      line.buttons.appendChild(b);
      return b;
    };
    if (transfer.state === 'asking') {
      const replace = add('Replace', 'Replace the existing file', () => actions.answer(transfer, true));
      add('Keep', 'Keep the existing file and cancel', () => actions.answer(transfer, false));
      replace.focus();
    } else if (transfer.ended) {
      add('×', 'Dismiss', () => remove(transfer));
      if (transfer.outcome === 'ok') setTimeout(() => remove(transfer), AUTO_HIDE_MS);
    } else {
      add('×', 'Cancel (Esc)', () => actions.cancel(transfer));
    }
  }

  return { show, pickFiles, askPath };
}
