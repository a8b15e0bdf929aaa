// A scrolling list or grid that keeps only the records on screen (and a few rows around them) in the document,
// so ten thousand records cost as little as fifty.

const overscanRows = 3;
const listRowHeight = 40;
const gridCellWidth = 176;
const gridLabelHeight = 30;

export class VirtualView {
  /**
   * `scroller` is an element that scrolls (fixed height, overflow auto); `render(item)` makes the element of one
   * record; `onNearEnd()` is called when the last records come close to the screen.
   */
  constructor(scroller, { render, onNearEnd }) {
    this.scroller = scroller;
    this.renderItem = render;
    this.onNearEnd = onNearEnd;
    this.items = [];
    this.mode = 'list';
    this.nodes = new Map();  // record ID -> its element, for the records now in the document
    this.canvas = document.createElement('div');
    this.canvas.className = 'canvas';
    this.canvas.setAttribute('role', 'list');
    this.canvas.setAttribute('aria-label', 'Files');
    scroller.replaceChildren(this.canvas);
    this.scheduled = false;
    scroller.addEventListener('scroll', () => this.schedule(), { passive: true });
    new ResizeObserver(() => this.schedule()).observe(scroller);
  }

  /** Shows `items` from the top. */
  setItems(items) {
    this.items = items;
    this.forget();
    this.scroller.scrollTop = 0;
    this.render();
  }

  /** Adds `items` at the end. */
  append(items) {
    this.items.push(...items);
    this.schedule();
  }

  /** Replaces the record with the same ID (its element is made again). */
  replace(item) {
    const at = this.items.findIndex((other) => other.ID === item.ID);
    if (at < 0) return;
    this.items[at] = item;
    this.nodes.get(item.ID)?.remove();
    this.nodes.delete(item.ID);
    this.render();
  }

  /** Takes the record `id` out. */
  remove(id) {
    this.items = this.items.filter((item) => item.ID !== id);
    this.nodes.get(id)?.remove();
    this.nodes.delete(id);
    this.render();
  }

  /** "list" or "grid". */
  setMode(mode) {
    if (mode === this.mode) return;
    this.mode = mode;
    this.scroller.dataset.mode = mode;
    this.forget();
    this.render();
  }

  /** The element of record `id` when it is in the document. */
  nodeOf(id) {
    return this.nodes.get(id) ?? null;
  }

  /** Scrolls so that the record at `index` is on screen. */
  reveal(index) {
    const { columns, rowHeight } = this.layout();
    const top = Math.floor(index / columns) * rowHeight;
    const view = this.scroller;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + rowHeight > view.scrollTop + view.clientHeight) view.scrollTop = top + rowHeight - view.clientHeight;
    this.render();
  }

  forget() {
    for (const node of this.nodes.values()) node.remove();
    this.nodes.clear();
  }

  layout() {
    const width = this.scroller.clientWidth || 1;
    if (this.mode === 'grid') {
      const columns = Math.max(1, Math.floor(width / gridCellWidth));
      const cellWidth = width / columns;
      return { columns, cellWidth, rowHeight: Math.round(cellWidth) + gridLabelHeight };
    }
    return { columns: 1, cellWidth: width, rowHeight: listRowHeight };
  }

  schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    requestAnimationFrame(() => {
      this.scheduled = false;
      this.render();
    });
  }

  render() {
    const { columns, cellWidth, rowHeight } = this.layout();
    const rows = Math.ceil(this.items.length / columns);
    this.canvas.style.height = `${rows * rowHeight}px`;
    const top = this.scroller.scrollTop;
    const height = this.scroller.clientHeight || window.innerHeight;
    const firstRow = Math.max(0, Math.floor(top / rowHeight) - overscanRows);
    const lastRow = Math.min(rows - 1, Math.ceil((top + height) / rowHeight) + overscanRows);
    const wanted = [];
    for (let row = firstRow; row <= lastRow; row++) {
      for (let column = 0; column < columns; column++) {
        const index = row * columns + column;
        if (index >= this.items.length) break;
        const item = this.items[index];
        let node = this.nodes.get(item.ID);
        if (!node) {
          node = this.renderItem(item, this.mode);
          node.setAttribute('role', 'listitem');
          node.classList.add('cell');
          this.nodes.set(item.ID, node);
        }
        node.style.transform = `translate(${Math.round(column * cellWidth)}px, ${row * rowHeight}px)`;
        node.style.width = `${Math.floor(cellWidth)}px`;
        node.style.height = `${rowHeight}px`;
        wanted.push(node);
      }
    }
    const keep = new Set(wanted);
    for (const [id, node] of this.nodes) {
      if (!keep.has(node)) {
        node.remove();
        this.nodes.delete(id);
      }
    }
    // Document order follows the records, so Tab walks them in order; only moved when it differs.
    const current = [...this.canvas.children];
    if (current.length !== wanted.length || current.some((node, i) => node !== wanted[i])) {
      const focused = document.activeElement;
      this.canvas.replaceChildren(...wanted);
      if (focused && this.canvas.contains(focused) && document.activeElement !== focused) focused.focus();
    }
    if ((lastRow + 1) * columns >= this.items.length - columns * overscanRows) this.onNearEnd?.();
  }
}
