// A small stand-in for the browser's document, enough for the page script:
// elements parsed from HTML text, attributes and the properties that reflect
// them, simple selectors (tag, #id, .class, [attr], [attr="value"] and
// comma lists), events that bubble, and tree edits.

const VOID_ELEMENTS = new Set(['area', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta', 'source', 'wbr']);

function decodeEntities(text) {
  return text.replace(/&(amp|lt|gt|quot|#39);/g, (_, name) => (
    {amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'"}[name]));
}

export class FakeEvent {
  constructor(type, init = {}) {
    this.type = type;
    this.bubbles = Boolean(init.bubbles);
    this.defaultPrevented = false;
    this.target = null;
    this.currentTarget = null;
    Object.assign(this, init.fields || {});
  }

  preventDefault() {
    this.defaultPrevented = true;
  }
}

export class EventTargetBase {
  constructor() {
    this.listeners = new Map();
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  removeEventListener(type, fn) {
    const list = this.listeners.get(type) || [];
    const at = list.indexOf(fn);
    if (at >= 0) list.splice(at, 1);
  }

  // Runs this target's listeners; errors escape, as a test wants to see them.
  fire(event) {
    event.currentTarget = this;
    for (const fn of [...(this.listeners.get(event.type) || [])]) fn.call(this, event);
  }

  dispatchEvent(event) {
    if (!event.target) event.target = this;
    this.fire(event);
    return !event.defaultPrevented;
  }
}

class TextNode {
  constructor(text) {
    this.nodeType = 3;
    this.text = text;
    this.parentNode = null;
  }

  get textContent() {
    return this.text;
  }
}

function parseSelector(selector) {
  return selector.split(',').map((part) => {
    const text = part.trim();
    const simple = /^([a-zA-Z][a-zA-Z0-9-]*)?((?:#[\w-]+|\.[\w-]+|\[[\w-]+(?:="[^"]*")?\])*)$/.exec(text);
    if (!simple) throw new Error(`fake DOM: unsupported selector "${text}"`);
    const tests = [];
    if (simple[1]) tests.push((el) => el.tagName === simple[1].toUpperCase());
    for (const m of simple[2].matchAll(/#([\w-]+)|\.([\w-]+)|\[([\w-]+)(?:="([^"]*)")?\]/g)) {
      if (m[1]) tests.push((el) => el.getAttribute('id') === m[1]);
      else if (m[2]) tests.push((el) => (el.getAttribute('class') || '').split(/\s+/).includes(m[2]));
      else if (m[4] !== undefined) tests.push((el) => el.getAttribute(m[3]) === m[4]);
      else tests.push((el) => el.hasAttribute(m[3]));
    }
    return (el) => tests.every((t) => t(el));
  });
}

export class FakeElement extends EventTargetBase {
  constructor(document, tagName, attributes = []) {
    super();
    this.nodeType = 1;
    this.ownerDocument = document;
    this.tagName = tagName.toUpperCase();
    this.attributes = new Map(attributes);
    this.childNodes = [];
    this.parentNode = null;
    this.currentValue = undefined;
    this.rect = {top: 0, height: 0};
  }

  getAttribute(name) {
    return this.attributes.has(name) ? this.attributes.get(name) : null;
  }

  setAttribute(name, value) {
    this.attributes.set(name, String(value));
  }

  removeAttribute(name) {
    this.attributes.delete(name);
  }

  hasAttribute(name) {
    return this.attributes.has(name);
  }

  get id() {
    return this.getAttribute('id') || '';
  }

  get hidden() {
    return this.hasAttribute('hidden');
  }

  set hidden(on) {
    if (on) this.setAttribute('hidden', '');
    else this.removeAttribute('hidden');
  }

  get disabled() {
    return this.hasAttribute('disabled');
  }

  set disabled(on) {
    if (on) this.setAttribute('disabled', '');
    else this.removeAttribute('disabled');
  }

  get value() {
    if (this.currentValue !== undefined) return this.currentValue;
    if (this.tagName === 'SELECT') {
      const options = this.querySelectorAll('option');
      const chosen = options.find((o) => o.hasAttribute('selected')) || options[0];
      return chosen ? chosen.value : '';
    }
    if (this.tagName === 'OPTION') return this.getAttribute('value') ?? this.textContent;
    if (this.tagName === 'TEXTAREA') return this.textContent;
    return this.getAttribute('value') || '';
  }

  set value(v) {
    const text = String(v);
    if (this.tagName === 'SELECT') {
      // Like a browser: a value without an option selects nothing.
      this.currentValue = this.querySelectorAll('option').some((o) => o.value === text) ? text : '';
      return;
    }
    this.currentValue = text;
  }

  get textContent() {
    return this.childNodes.map((n) => n.textContent).join('');
  }

  set textContent(text) {
    for (const child of this.childNodes) child.parentNode = null;
    this.childNodes = [];
    if (text !== '') this.appendChild(new TextNode(String(text)));
  }

  get children() {
    return this.childNodes.filter((n) => n.nodeType === 1);
  }

  get nextSibling() {
    if (!this.parentNode) return null;
    const siblings = this.parentNode.childNodes;
    return siblings[siblings.indexOf(this) + 1] || null;
  }

  appendChild(node) {
    return this.insertBefore(node, null);
  }

  insertBefore(node, reference) {
    if (node.parentNode) node.remove();
    const at = reference ? this.childNodes.indexOf(reference) : this.childNodes.length;
    if (at < 0) throw new Error('fake DOM: reference is not a child');
    this.childNodes.splice(at, 0, node);
    node.parentNode = this;
    return node;
  }

  remove() {
    if (!this.parentNode) return;
    const siblings = this.parentNode.childNodes;
    siblings.splice(siblings.indexOf(this), 1);
    this.parentNode = null;
  }

  replaceWith(node) {
    const parent = this.parentNode;
    if (!parent) return;
    parent.insertBefore(node, this);
    this.remove();
  }

  descendants() {
    const out = [];
    const walk = (el) => {
      for (const child of el.children) {
        out.push(child);
        walk(child);
      }
    };
    walk(this);
    return out;
  }

  querySelectorAll(selector) {
    const tests = parseSelector(selector);
    return this.descendants().filter((el) => tests.some((t) => t(el)));
  }

  querySelector(selector) {
    return this.querySelectorAll(selector)[0] || null;
  }

  closest(selector) {
    const tests = parseSelector(selector);
    for (let el = this; el && el.nodeType === 1; el = el.parentNode) {
      if (tests.some((t) => t(el))) return el;
    }
    return null;
  }

  getBoundingClientRect() {
    return {...this.rect, bottom: this.rect.top + this.rect.height};
  }

  focus() {
    this.ownerDocument.activeElement = this;
  }

  click() {
    this.dispatchEvent(new FakeEvent('click', {bubbles: true}));
  }

  // A form submission the script did not prevent is counted on the form.
  requestSubmit() {
    if (this.dispatchEvent(new FakeEvent('submit', {bubbles: true}))) this.submitted = (this.submitted || 0) + 1;
  }

  dispatchEvent(event) {
    if (!event.target) event.target = this;
    this.fire(event);
    if (event.bubbles) {
      for (let el = this.parentNode; el; el = el.parentNode) el.fire(event);
    }
    return !event.defaultPrevented;
  }

  cloneNode(deep) {
    const copy = new FakeElement(this.ownerDocument, this.tagName, this.attributes);
    if (deep) {
      for (const child of this.childNodes) {
        copy.appendChild(child.nodeType === 1 ? child.cloneNode(true) : new TextNode(child.text));
      }
    }
    return copy;
  }
}

export class FakeDocument extends EventTargetBase {
  constructor(html = '') {
    super();
    this.visibilityState = 'visible';
    this.activeElement = null;
    this.documentElement = new FakeElement(this, 'html');
    this.body = this.documentElement.appendChild(new FakeElement(this, 'body'));
    parseInto(this, this.body, html);
  }

  querySelectorAll(selector) {
    return this.documentElement.querySelectorAll(selector);
  }

  querySelector(selector) {
    return this.documentElement.querySelector(selector);
  }

  getElementById(id) {
    return this.querySelector(`#${id}`);
  }

  importNode(node, deep) {
    const copy = node.cloneNode(deep);
    const adopt = (el) => {
      el.ownerDocument = this;
      el.children.forEach(adopt);
    };
    adopt(copy);
    return copy;
  }

  dispatchEvent(event) {
    if (!event.target) event.target = this;
    this.fire(event);
    return !event.defaultPrevented;
  }
}

// Enough of an HTML parser for test fixtures and fetched fragments.
function parseInto(document, root, html) {
  const token = /<!--[\s\S]*?-->|<!doctype[^>]*>|<\/([a-zA-Z][\w-]*)\s*>|<([a-zA-Z][\w-]*)((?:\s+[^\s=>/]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s>]+))?)*)\s*(\/?)>|[^<]+/gi;
  let current = root;
  for (const m of html.matchAll(token)) {
    if (m[1]) {
      const tag = m[1].toUpperCase();
      for (let el = current; el !== root; el = el.parentNode) {
        if (el.tagName === tag) {
          current = el.parentNode;
          break;
        }
      }
    } else if (m[2]) {
      const attributes = [];
      for (const a of (m[3] || '').matchAll(/([^\s=>/]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))?/g)) {
        attributes.push([a[1].toLowerCase(), decodeEntities(a[2] ?? a[3] ?? a[4] ?? '')]);
      }
      const el = current.appendChild(new FakeElement(document, m[2], attributes));
      if (!VOID_ELEMENTS.has(m[2].toLowerCase()) && !m[4]) current = el;
    } else if (!m[0].startsWith('<')) {
      current.appendChild(new TextNode(decodeEntities(m[0])));
    }
  }
}

export class FakeDOMParser {
  parseFromString(html) {
    return new FakeDocument(html);
  }
}
