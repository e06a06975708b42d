// The device's app screen: one tile per visible app of the device, opened in a frame, and
// whether the agent is online. The agent answers /apps and /state on this page's own origin.

const APPS_PERIOD_MS = 3000;
const STATE_PERIOD_MS = 30000;
const LOGO = "/assets/logo-dark-8060cbbc.png";
// What an app may do in its frame: no navigating this page, no downloads or modal dialogs.
// Apps are served on ports of their own, another origin than this page's, so allow-same-origin
// gives an app only its own origin's storage and cookies. On this page's origin it would let the
// app reach into this page and lift its own sandbox, so such an app gets an origin of its own.
const APP_SANDBOX = "allow-scripts allow-forms allow-same-origin allow-popups";
const SAME_ORIGIN_APP_SANDBOX = "allow-scripts allow-forms allow-popups";

function element(tag, attributes = {}, children = []) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (name === "text") node.textContent = value;
    else node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
}

const title = element("h1", { class: "title", id: "title" });
const state = element("span", { class: "state", id: "state", "data-state": "offline", text: "offline" });
const tiles = element("main", { class: "tiles", id: "tiles" });
const viewerTitle = element("span", { class: "title" });
const back = element("button", { class: "back", type: "button", text: "\u2190 Apps" });
const frame = element("iframe", { class: "frame", title: "App", sandbox: APP_SANDBOX });
const viewer = element("section", { class: "viewer", id: "viewer", hidden: "" }, [
  element("header", { class: "bar" }, [back, viewerTitle]),
  frame,
]);

document.getElementById("app").append(
  element("header", { class: "bar" }, [
    element("img", { class: "logo", src: LOGO, alt: "Zorvane OS" }),
    title,
    state,
  ]),
  tiles,
  viewer,
);

// Only web pages open in the frame: a "javascript:" or "data:" address would run its script
// as this page.
function webAddress(text) {
  if (typeof text !== "string") return null;
  try {
    const url = new URL(text);
    return url.protocol === "http:" || url.protocol === "https:" ? url : null;
  } catch {
    return null;
  }
}

function openApp(app) {
  const url = webAddress(app.appUrl);
  if (!url) return;
  viewerTitle.textContent = app.name;
  // The sandbox in force is the one set when the frame navigates.
  frame.setAttribute("sandbox", url.origin === location.origin ? SAME_ORIGIN_APP_SANDBOX : APP_SANDBOX);
  frame.src = url.href;
  viewer.hidden = false;
}

function closeApp() {
  viewer.hidden = true;
  frame.src = "about:blank";
}

back.addEventListener("click", closeApp);
document.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !viewer.hidden) closeApp();
});

function tile(app) {
  const icon =
    app.appIcon !== "none"
      ? element("img", { class: "icon", src: app.appIcon, alt: "", draggable: "false" })
      : element("span", { class: "icon letter", text: (app.name.trim()[0] || "?").toUpperCase() });
  if (icon.tagName === "IMG") {
    // A broken icon address shows the letter instead of a broken image.
    icon.addEventListener("error", () =>
      icon.replaceWith(element("span", { class: "icon letter", text: (app.name.trim()[0] || "?").toUpperCase() })),
    );
  }
  const button = element("button", { class: "tile", type: "button", "data-url": app.appUrl }, [
    icon,
    element("span", { class: "name", text: app.name }),
  ]);
  button.addEventListener("click", () => openApp(app));
  return button;
}

let shown = null;

function showApps(apps) {
  const name = typeof apps.deviceName === "string" ? apps.deviceName : "";
  if (title.textContent !== name) title.textContent = name;
  const visible = (Array.isArray(apps.list) ? apps.list : []).filter(
    (app) => app && app.isVisible === true && webAddress(app.appUrl) !== null,
  );
  // Redrawn only on a change, so that a tile being touched is not replaced under the finger.
  const key = JSON.stringify(visible);
  if (key === shown) return;
  shown = key;
  tiles.replaceChildren(
    ...(visible.length > 0 ? visible.map(tile) : [element("p", { class: "empty", text: "No apps on this device yet" })]),
  );
}

function showState(value) {
  const online = value === "online";
  state.dataset.state = online ? "online" : "offline";
  state.textContent = online ? "online" : "offline";
}

async function fetchJson(path) {
  const response = await fetch(path, { cache: "no-store" });
  if (!response.ok) throw new Error(`${path}: ${response.status}`);
  return response.json();
}

async function refreshApps() {
  try {
    showApps((await fetchJson("/apps")).apps || {});
  } catch {
    // The last list stays until the agent answers again.
  }
}

async function refreshState() {
  try {
    showState((await fetchJson("/state")).state);
  } catch {
    showState("offline");
  }
}

refreshApps();
refreshState();
setInterval(refreshApps, APPS_PERIOD_MS);
setInterval(refreshState, STATE_PERIOD_MS);
