// The console page's main script: guard telemetry, the orb, the feed and the account, signer,
// rotation and YubiKey controls. Everything shown comes from GET /state; every change is a POST
// carrying the console token.
"use strict";

var TOKEN = typeof window.FV_TOKEN === "string" ? window.FV_TOKEN : "";

// ---- Markup: reply text only ever enters the page escaped ----

function esc(text) {
  return String(text === undefined || text === null ? "" : text).replace(/[&<>"']/g, function (c) {
    return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" }[c];
  });
}

// Markup that has already been built from escaped parts.
function Safe(markup) { this.markup = markup; }
function safeValue(v) {
  if (v instanceof Safe) return v.markup;
  if (Array.isArray(v)) return v.map(safeValue).join("");
  return esc(v);
}
// Tagged template: every interpolated value is escaped unless it is Safe markup.
function html(strings) {
  var out = strings[0];
  for (var i = 1; i < strings.length; i++) out += safeValue(arguments[i]) + strings[i];
  return new Safe(out);
}
// The one way markup enters the document; it refuses anything not built by html.
function setMarkup(el, safe) {
  if (!(safe instanceof Safe)) throw new TypeError("markup must be built with html``");
  // Unchanged markup is left alone, so rows keep their tooltips, focus and scroll position.
  if (el.fvMarkup === safe.markup) return;
  el.fvMarkup = safe.markup;
  el.innerHTML = safe.markup;
}

function $(id) { return document.getElementById(id); }

// ---- Requests ----

// A console that answers 503 has every connection taken for the moment: its guard still runs,
// and the request was not acted on.
var BUSY_REFUSAL = "Ferrovantis is busy (every connection is taken right now) — nothing was done; try again in a moment.";

function busyError() {
  var e = new Error("busy");
  e.busy = true;
  return e;
}

function getJSON(path) {
  return fetch(path, { cache: "no-store" }).then(function (r) {
    if (r.status === 503) throw busyError();
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.json();
  });
}

// The console makes a new token at every start, so a page kept open across a restart holds a token
// that no longer exists: only a reload brings the new one. Nothing is sent again by itself.
var TOKEN_REFUSAL = "missing or bad token";
var RESTARTED = "Ferrovantis was restarted since this page was opened; reload the page, then try again (nothing was done).";

function post(path, fields) {
  var parts = [];
  Object.keys(fields || {}).forEach(function (k) {
    var v = fields[k];
    parts.push(encodeURIComponent(k) + "=" + encodeURIComponent(v === undefined || v === null ? "" : v));
  });
  return fetch(path, {
    method: "POST",
    cache: "no-store",
    headers: { "Content-Type": "application/x-www-form-urlencoded", "X-FV-Token": TOKEN },
    body: parts.join("&")
  }).then(function (r) {
    // Every action shows its reply's error, so a busy refusal is told like any other.
    if (r.status === 503) return { ok: false, busy: true, error: BUSY_REFUSAL };
    return r.json().then(function (reply) {
      if (r.status === 403 && TOKEN && reply && reply.error === TOKEN_REFUSAL) {
        reply.error = TOKEN_REFUSAL + " — " + RESTARTED;
        reply.tokenRefused = true;
      }
      return reply;
    });
  });
}

function act(path, account) {
  return post(path, { account: account || "" });
}

// ---- Page state ----

// `stopped`: the guard no longer watches (its watcher ended, or the console cannot reach its state);
// `lastAnswer`: when the last full state was applied (ms), null before the first.
var page = {
  online: false, busy: false, live: false, threat: false, stopped: false, lastAnswer: null, focus: null, state: null,
  lastSeq: -1, first: true, autostartInFlight: false,
  side: { account: null, view: null, serial: 0 }
};

// A status line under a section: plain text, red when `bad`.
function say(id, text, bad) {
  var m = $(id);
  m.textContent = text;
  m.className = "msg" + (bad ? " bad" : "");
}

function setMessage(text, bad) { say("msg", text, bad); }

// A count from a reply: a whole number, never below 0.
function count(v) { return Math.max(0, Math.floor(Number(v) || 0)); }
function networkLabel(s) { return (s && s.network_label) || "XPR"; }

// ---- Odometers ----

function makeOdometer(id, digits, size) {
  var el = $(id);
  el.className = "odo " + size;
  el.textContent = "";
  for (var i = 0; i < digits; i++) {
    var reel = document.createElement("span");
    reel.className = "reel";
    for (var d = 0; d <= 9; d++) {
      var s = document.createElement("span");
      s.textContent = String(d);
      reel.appendChild(s);
    }
    el.appendChild(reel);
  }
  el.setAttribute("aria-label", "0");
  return { el: el, digits: digits, height: size === "small" ? 22 : 34 };
}

function odometerText(value, digits) {
  var text = String(count(value));
  return text.length > digits ? text.slice(-digits) : text.padStart(digits, "0");
}

function setOdometer(odo, value) {
  var text = odometerText(value, odo.digits);
  odo.el.setAttribute("aria-label", text);
  odo.el.dataset.value = text;
  Array.prototype.forEach.call(odo.el.children, function (reel, i) {
    reel.style.transform = "translateY(" + (-Number(text[i]) * odo.height) + "px)";
  });
}

var odo = {
  guard: makeOdometer("odo-guard", 2, "small"),
  checks: makeOdometer("odo-checks", 5, "large"),
  takeover: makeOdometer("odo-takeover", 3, "large")
};

// ---- State pill and orb reading ----

// The chain answered for every account, and none of them can be compared with a baseline.
function nothingComparable(accounts) {
  return accounts.every(function (a) { return a.status === "unguarded" || a.status === "not_found"; });
}

function drawPill(s) {
  var tone = "", label, big, line;
  var threats = s && s.counts ? Number(s.counts.live_threats) || 0 : 0;
  var n = s && s.accounts ? s.accounts.length : 0;
  if (page.busy) {
    tone = "gold"; label = "◌ Console Busy"; big = "BUSY"; line = "the guard still runs · retrying";
  } else if (!page.online) {
    label = "○ Offline"; big = "NO LINK"; line = "start ferrovantis-console";
  } else if (page.stopped) {
    tone = "red"; label = "■ Guard Stopped"; big = "STOPPED"; line = "start Ferrovantis again";
  } else if (threats > 0) {
    tone = "red"; label = "▲ Takeover · " + threats; big = "TAKEOVER";
    line = threats + (threats > 1 ? " accounts" : " account") + " changed · act now";
  } else if (n === 0) {
    label = "● Idle"; big = "IDLE"; line = "add an account below";
  } else if (!s.detector_live && s.accounts.some(unknownSealed)) {
    var unknown = s.accounts.filter(unknownSealed);
    tone = "gold"; label = "◌ Account Unknown"; big = "BLIND";
    line = "the chain does not know @" + unknown[0].name + (unknown.length > 1 ? " and " + (unknown.length - 1) + " more" : "");
  } else if (!s.detector_live && nothingComparable(s.accounts)) {
    tone = "gold"; label = "◌ Not Guarding"; big = "UNGUARDED"; line = "no account is compared with a baseline";
  } else if (!s.detector_live) {
    tone = "gold"; label = "◌ Chain Unreachable"; big = "BLIND"; line = "can't read XPR right now";
  } else {
    tone = "green"; label = "● Watching"; big = "WATCHING";
    line = n + (n > 1 ? " accounts" : " account") + " · " + (s.may_rotate ? "auto-rotate armed" : "observe · alert");
  }
  var pill = $("pill");
  pill.textContent = label;
  pill.className = "pill" + (tone ? " " + tone : "");
  $("reading").textContent = big;
  $("reading").className = "reading" + (tone ? " " + tone : "");
  $("reading-sub").textContent = line;
}

// ---- Telemetry ----

function drawTelemetry(s) {
  var label = networkLabel(s);
  var c = s.counts || {};
  setOdometer(odo.guard, c.accounts);
  setOdometer(odo.checks, c.checks);
  setOdometer(odo.takeover, c.takeovers);
  $("note-guard").textContent = !(Number(c.accounts) > 0) ? "add an account below"
    : s.detector_live ? "live on " + label : "not live on " + label + " right now";
  $("note-checks").textContent =
    s.endpoint ? "via " + String(s.endpoint).replace(/^[A-Za-z][A-Za-z0-9+.-]*:\/\//, "") : "read straight from the chain";
  var p = Math.round(Number(s.pressure) || 0);
  $("pressure").textContent = p + "%";
  $("meter").style.width = Math.min(100, Math.max(4, p)) + "%";
  $("feed-interval").textContent = "every " + s.interval + "s";
  $("subline").textContent = "Runtime Key-Rotation Guard · " + label + (s.network === "testnet" ? " · TEST NETWORK" : "");
}

// ---- Feed ----

var BADGES = { watch: "WATCH", seal: "SEALED", tamp: "TAKEOVER", err: "RPC", drill: "DRILL", pq: "PQ" };

function clockTime(ts) {
  var t = new Date(Number(ts) * 1000);
  if (isNaN(t.getTime())) return "--:--:--";
  return [t.getHours(), t.getMinutes(), t.getSeconds()].map(function (v) { return String(v).padStart(2, "0"); }).join(":");
}

function drawFeed(s) {
  var feed = Array.isArray(s.feed) ? s.feed : [];
  var newest = feed.length ? Number(feed[0].seq) : -1;
  if (!page.first && newest === page.lastSeq) return;
  var list = $("feed");
  var before = page.lastSeq;
  var fresh = [];
  if (!feed.length) {
    setMarkup(list, html`<li class="empty">no events yet</li>`);
  } else {
    setMarkup(list, html`${feed.map(function (e) {
      var kind = String(e.kind);
      var isNew = !page.first && Number(e.seq) > before;
      if (isNew) fresh.push(kind);
      var known = Object.prototype.hasOwnProperty.call(BADGES, kind);
      return html`<li class="${isNew ? "new" : ""}"><span class="badge ${known ? kind : "other"}">${known ? BADGES[kind] : kind.toUpperCase()}</span><span class="txt" title="${e.text}">${e.text}</span><span class="ts">${clockTime(e.ts)}</span></li>`;
    })}`);
  }
  if (fresh.length) flare(fresh.indexOf("tamp") >= 0 ? "red" : "green");
  page.lastSeq = newest;
  page.first = false;
}

// ---- Account chips ----

var STATUS_WORDS = {
  clear: "clear", takeover: "CHANGED", pending: "reading…", unreachable: "no read", not_found: "not on chain",
  unguarded: "not guarded"
};
var MODE_WORDS = { alert: "alert only", one_tap: "one-tap", auto: "auto" };

function chipText(a) {
  var text = "@" + a.name + " · ";
  if (a.rotating) text += "signing…";
  else if (a.pending_trx) text += "rotation sent · confirming";
  else if (unknownSealed(a)) text += "sealed · the chain does not know it · not compared";
  else text += Object.prototype.hasOwnProperty.call(STATUS_WORDS, a.status) ? STATUS_WORDS[a.status] : a.status;
  if (a.keys !== null && a.keys !== undefined && a.status === "clear") text += " · " + a.keys + (a.keys === 1 ? " key" : " keys");
  text += " · " + (Object.prototype.hasOwnProperty.call(MODE_WORDS, a.mode) ? MODE_WORDS[a.mode] : a.mode);
  if (a.enrolled === true) text += " · 🔑 YubiKey on owner";
  else if (a.enrolled === false) text += " · YubiKey not enrolled";
  return text;
}

// A sealed account that the chain calls unknown: an account is never deleted, so nothing is
// compared for it and the chain or its endpoints are not to be trusted.
function unknownSealed(a) { return a.status === "not_found" && a.has_baseline === true; }

function chipStyle(a) {
  if (a.rotating || a.pending_trx) return "rotating";
  if (unknownSealed(a)) return "not_found unknown";
  return /^[a-z_]+$/.test(String(a.status)) ? a.status : "other";
}

function drawChips(s) {
  var accounts = Array.isArray(s.accounts) ? s.accounts : [];
  if (!accounts.length) {
    setMarkup($("chips"), html`<span class="hint">No accounts yet — add the XPR accounts you want watched.</span>`);
    return;
  }
  setMarkup($("chips"), html`${accounts.map(function (a) {
    var lines = Array.isArray(a.changes) ? a.changes : [];
    var more = typeof a.change_count === "number" && a.change_count > lines.length
      ? "\n… and " + (a.change_count - lines.length) + " more change(s): alerts.log lists them all" +
        (alertLogWaits(s) ? " once it can be written" : "") : "";
    var tip = a.error ? a.error : lines.join("\n") + more;
    return html`<span class="chip ${chipStyle(a)}" title="${tip}" data-account="${a.name}"><span class="dot"></span><span class="text">${chipText(a)}</span>${
      a.can_rotate ? html`<button class="danger small" data-do="rotate">⟲ Rotate now</button>` : ""}${
      a.status === "takeover" && !a.pending_trx ? html`<button class="ok small" data-do="accept" title="Only if YOU made this change">It was me ✓</button>` : ""}<button class="small" data-do="settings" title="Rotation settings">⚙</button><button class="small" data-do="remove" title="Stop guarding">✕</button></span>`;
  })}`);
}

function accountNamed(name) {
  var accounts = page.state && Array.isArray(page.state.accounts) ? page.state.accounts : [];
  for (var i = 0; i < accounts.length; i++) if (accounts[i].name === name) return accounts[i];
  return null;
}

$("chips").addEventListener("click", function (e) {
  var button = e.target.closest("button[data-do]");
  if (!button) return;
  var name = button.closest(".chip").dataset.account;
  var what = button.dataset.do;
  if (what === "accept") acceptChange(name);
  else if (what === "remove") removeAccount(name);
  else if (what === "settings") openSide("settings", name);
  else if (what === "rotate") openSide("rotate", name);
});

function acceptChange(name) {
  if (!confirm("Accept the new authority of @" + name + " as its baseline?\n\n" +
      "Only do this if YOU made this change. If you did not, the account is being taken over: " +
      "move funds or rotate keys from a safe device.")) return;
  act("/accept", name).then(function (r) {
    if (r && r.ok) setMessage("@" + name + " baseline updated.");
    else setMessage((r && r.error) || "failed", true);
    refresh();
  }).catch(function () {});
}

function removeAccount(name) {
  if (!confirm("Stop guarding @" + name + "?")) return;
  act("/accounts/remove", name).then(function (r) {
    if (r && r.ok !== true) setMessage(r.error || "could not remove", true);
    refresh();
  }).catch(function () {});
}

// ---- Signer line ----

function drawSigner(s) {
  var line;
  if (s.signer) {
    var k = String(s.signer.key);
    line = html`YubiKey signer: <span class="good">ready</span> · slot ${s.signer.slot} · <b>${k.slice(0, 14)}…${k.slice(-6)}</b> · PIN ${s.signer.pin} / touch ${s.signer.touch}`;
  } else {
    line = html`YubiKey signer: <span class="warn">not available</span>${s.signer_error ? html` — ${s.signer_error}` : ""} · watching still works; rotation needs it`;
  }
  var setup = s.signer_empty === true && page.side.view !== "setup";
  setMarkup($("signer"), html`<span>${line}</span><button class="small" data-do="refresh">↻ Re-read YubiKey</button>${
    setup ? html`<button class="small primary" data-do="setup">＋ Set up this YubiKey</button>` : ""}`);
}

$("signer").addEventListener("click", function (e) {
  var button = e.target.closest("button[data-do]");
  if (!button) return;
  if (button.dataset.do === "refresh") rereadYubiKey();
  else if (button.dataset.do === "setup") openSide("setup", null);
});

function rereadYubiKey() {
  post("/yubikey/refresh", {}).then(function (r) {
    if (r && r.ok) setMessage("YubiKey re-read.");
    else setMessage("YubiKey: " + ((r && r.error) || "not found"), true);
    refresh();
  }).catch(function () {});
}

// ---- Side panel: one view for one account at a time ----

function openSide(view, account) {
  page.side = { account: account, view: view, serial: page.side.serial + 1 };
  var side = $("side");
  side.hidden = false;
  if (view === "setup") drawSetupView();
  else if (view === "settings") drawSettingsView(account);
  else if (view === "rotate") drawRotateView(account);
  if (page.state) drawSigner(page.state);
  side.scrollIntoView({ block: "nearest" });
}

function closeSide() {
  page.side = { account: null, view: null, serial: page.side.serial + 1 };
  $("side").hidden = true;
  setMarkup($("side"), html``);
  if (page.state) drawSigner(page.state);
}

// True while the view opened with this serial is still the one shown.
function sideStill(serial) { return page.side.serial === serial; }

$("side").addEventListener("click", function (e) {
  var button = e.target.closest("button[data-do]");
  if (!button) return;
  var what = button.dataset.do;
  if (what === "close") closeSide();
  else if (what === "create-key") createKey(button);
  else if (what === "save-settings") saveSettings();
  else if (what === "copy-command") copyCommand(button);
  else if (what === "sign") signRotation(button);
});

// YubiKey set-up

function drawSetupView() {
  setMarkup($("side"), html`<h3>Set up this YubiKey for Ferrovantis</h3>
<p>Ferrovantis creates its own key inside the YubiKey that is plugged in. The private key is made on the YubiKey and never leaves it. Slot 9a (Brass Lantern) and the standard slots are never touched, and an existing key is never overwritten.</p>
<label class="choice"><input type="radio" name="fv-policy" value="one_tap" checked><span><b>One-tap (recommended)</b><span class="hint">every rotation needs your PIN and a touch of the YubiKey</span></span></label>
<label class="choice"><input type="radio" name="fv-policy" value="auto"><span><b>Automatic</b><span class="hint">no PIN, no touch — weaker, because anything running on this computer could make it sign</span></span></label>
<p class="hint">PIV management key — fill in only if you changed it from the factory default (hex):</p>
<input type="password" id="setup-mgmt" name="fv-piv-management-key" autocomplete="off" spellcheck="false" placeholder="management key (hex), usually empty">
<div class="buttons"><button class="primary" data-do="create-key" id="setup-create">Create key on YubiKey</button><button data-do="close">Cancel</button></div>`);
}

function createKey(button) {
  var serial = page.side.serial;
  var chosen = document.querySelector('#side input[name="fv-policy"]:checked');
  var policy = chosen ? chosen.value : "one_tap";
  if (policy === "auto" && !confirm("Automatic: the key will sign with no PIN and no touch, so anything running on this computer could make it sign.\n\nCreate an Automatic key anyway?")) return;
  var mgmtField = $("setup-mgmt");
  var mgmt = mgmtField.value;
  mgmtField.value = "";
  button.disabled = true;
  button.textContent = "Creating on the YubiKey…";
  function restore() {
    button.disabled = false;
    button.textContent = "Create key on YubiKey";
  }
  post("/yubikey/setup", { policy: policy, mgmt: mgmt }).then(function (r) {
    if (r && r.ok) {
      if (sideStill(serial)) {
        setMarkup($("side"), html`<h3>Set up this YubiKey for Ferrovantis</h3>
<p class="good">✓ Done. The key was created on the YubiKey:</p>
<pre id="setup-key">${r.key}</pre>
<p>Next: set up your backup YubiKey the same way, then plug this one back in and paste the backup's key into each account's backup keys (⚙ on the account).</p>
<div class="buttons"><button data-do="close">Close</button></div>`);
      }
      setMessage("");
    } else {
      restore();
      setMessage("YubiKey setup not done — " + ((r && r.error) || "failed"), true);
      if (r && r.need_mgmt === true && sideStill(serial)) mgmtField.focus();
    }
    refresh();
  }).catch(function () {
    restore();
    setMessage("Lost contact with Ferrovantis during setup.", true);
  });
}

// Rotation settings and the enrolment guide

var MODE_LABELS = { alert: "Alert only (default)", one_tap: "One-tap", auto: "Automatic" };

function drawSettingsView(name) {
  var a = accountNamed(name) || { name: name, mode: "alert", backups: [] };
  var s = page.state || {};
  var signer = s.signer || null;
  var autoOk = !!(signer && signer.unattended === true);
  var autoNote = autoOk
    ? "rotates on a takeover with no human step — the YubiKey signs unattended"
    : signer
      ? "not available: this YubiKey slot needs PIN " + signer.pin + " / touch " + signer.touch + ", so it cannot sign unattended"
      : "not available: plug in your YubiKey so its slot policy can be checked";
  function choice(mode, hint, enabled) {
    return html`<label class="choice${enabled ? "" : " off"}"><input type="radio" name="fv-mode" value="${mode}"${a.mode === mode ? html` checked` : ""}${enabled ? "" : html` disabled`}><span><b>${MODE_LABELS[mode]}</b><span class="hint">${hint}</span></span></label>`;
  }
  var backups = Array.isArray(a.backups) ? a.backups.join("\n") : "";
  setMarkup($("side"), html`<h3>Rotation settings · @${name}</h3>
${choice("alert", "watch and raise the alarm — never signs anything", true)}
${choice("one_tap", "on a takeover the account offers ⟲ Rotate now; you confirm with PIN and touch", true)}
${choice("auto", autoNote, autoOk)}
<p class="hint">Backup keys — one per line, at most four. A rotation moves the account to these keys.</p>
<textarea id="settings-backups" spellcheck="false" autocomplete="off" placeholder="PUB_R1_… (your backup YubiKey)">${backups}</textarea>
<div class="buttons"><button class="primary" data-do="save-settings">Save settings</button><button data-do="close">Close</button></div>
<h4>YubiKey on owner</h4>
<div id="enroll">…</div>`);
  loadEnrollment(name, page.side.serial);
}

function saveSettings() {
  var name = page.side.account;
  var chosen = document.querySelector('#side input[name="fv-mode"]:checked');
  var mode = chosen ? chosen.value : "alert";
  var backups = $("settings-backups").value;
  post("/settings", { account: name, mode: mode, backups: backups }).then(function (r) {
    if (r && r.ok) {
      setMessage("@" + name + " set to " + MODE_LABELS[mode] + ".");
      if (page.side.view === "settings" && page.side.account === name) closeSide();
    } else {
      setMessage((r && r.error) || "could not save", true);
    }
    refresh();
  }).catch(function () {});
}

function loadEnrollment(name, serial) {
  var signer = page.state && page.state.signer;
  if (!signer) {
    setMarkup($("enroll"), html`<p class="hint">Plug in your YubiKey and press ↻ Re-read YubiKey to check whether it is on this account's owner permission.</p>`);
    return;
  }
  setMarkup($("enroll"), html`<p class="hint">Checking @${name} on the chain…</p>`);
  getJSON("/enroll?account=" + encodeURIComponent(name)).then(function (r) {
    if (!sideStill(serial)) return;
    $("enroll") && setMarkup($("enroll"), enrollMarkup(r, name));
  }).catch(function (e) {
    if (!sideStill(serial)) return;
    setMarkup($("enroll"), html`<p class="bad">${e && e.busy ? BUSY_REFUSAL : "Could not check enrollment."}</p>`);
  });
}

function enrollMarkup(r, name) {
  if (!r || r.ok !== true) return html`<p class="bad">${(r && r.error) || "Could not check enrollment."}</p>`;
  if (r.enrolled === true) {
    return html`<p class="good">✓ Enrolled</p><p>The YubiKey alone can sign for @${name}'s owner permission, so ⟲ Rotate now can work.</p>`;
  }
  if (!r.command) {
    return html`<p class="warn">Not enrolled yet.</p><p>A rotation is signed by the YubiKey as the account's owner, so its key must be on @${name}'s owner permission. The one-time step only adds it; nothing else changes.</p>${r.note ? html`<p class="hint">${r.note}</p>` : ""}`;
  }
  var testnet = page.state && page.state.network === "testnet";
  var keys = Array.isArray(r.owner_keys) ? r.owner_keys : [];
  return html`<p class="warn">Not enrolled yet.</p><p>A rotation is signed by the YubiKey as the account's owner. This one-time step adds the YubiKey's key to @${name}'s owner permission and keeps every key that is there now:</p>
<ol>
<li>Open your wallet app's backup of @${name} (its owner private key). Never paste that key into a website, chat or message.</li>
<li>Install the chain's command-line tool: <code>npm install -g @proton/cli</code>, then pick the network: <code>proton chain:set ${testnet ? "proton-test" : "proton"}</code></li>
<li>Add the owner key by hand: <code>proton key:add</code> — check that the public key it prints is one of: ${keys.length ? html`${keys.map(function (k, i) { return html`${i ? ", " : ""}<code>${k}</code>`; })}` : "(none listed)"}</li>
<li>Run this command:<pre id="enroll-command">${r.command}</pre><button class="small" data-do="copy-command">Copy command</button></li>
<li>Remove the key from the tool again: <code>proton key:reset</code></li>
</ol>`;
}

function copyCommand(button) {
  var pre = $("enroll-command");
  if (!pre) return;
  var text = pre.textContent;
  function select() {
    var range = document.createRange();
    range.selectNodeContents(pre);
    var sel = window.getSelection();
    sel.removeAllRanges();
    sel.addRange(range);
    button.textContent = "Selected — press Ctrl+C";
  }
  if (!navigator.clipboard || !navigator.clipboard.writeText) { select(); return; }
  navigator.clipboard.writeText(text).then(function () { button.textContent = "Copied ✓"; }, select);
}

// Rotation with preview, PIN and signing

function drawRotateView(name) {
  var serial = page.side.serial;
  var s = page.state || {};
  setMarkup($("side"), html`<h3>Rotate @${name} · ${networkLabel(s)}</h3><p class="hint">Reading @${name} fresh from the chain…</p>`);
  getJSON("/rotate/preview?account=" + encodeURIComponent(name)).then(function (r) {
    if (!sideStill(serial)) return;
    if (!r || r.ok !== true) {
      setMarkup($("side"), html`<h3>Rotate @${name} · ${networkLabel(s)}</h3><p class="bad">Can't rotate: ${(r && r.error) || "failed"}</p><div class="buttons"><button data-do="close">Close</button></div>`);
      return;
    }
    var st = page.state || s;
    var needPin = !(st.signer && st.signer.pin === "Never");
    function lines(list, cls) {
      list = Array.isArray(list) ? list : [];
      if (!list.length) return html`<ul class="lines"><li class="hint">none</li></ul>`;
      return html`<ul class="lines">${list.map(function (l) { return html`<li class="${cls}">${l}</li>`; })}</ul>`;
    }
    var manual = Array.isArray(r.manual) ? r.manual : [];
    setMarkup($("side"), html`<h3>Rotate @${name} · ${networkLabel(st)}</h3>
<p>This one transaction, signed by your YubiKey as owner, will</p>
<h4>remove</h4>${lines(r.removing, "bad")}
<h4>add</h4>${lines(r.adding, "good")}
${manual.length ? html`<h4>Not fixed by this rotation — review by hand</h4>${lines(manual, "warn")}` : ""}
${needPin ? html`<div class="row"><input type="password" id="rotate-pin" name="fv-rotate-piv-pin" inputmode="numeric" maxlength="8" placeholder="PIV PIN" autocomplete="off"></div>` : ""}
<div class="buttons"><button class="danger" data-do="sign" id="rotate-sign">Sign on YubiKey &amp; broadcast</button><button data-do="close">Cancel</button></div>
<p class="hint">Ferrovantis checks that the PIN has at least 2 tries left and never retries a wrong PIN. Touch the YubiKey when it blinks.</p>`);
  }).catch(function (e) {
    if (!sideStill(serial)) return;
    setMarkup($("side"), html`<h3>Rotate @${name} · ${networkLabel(s)}</h3><p class="bad">${e && e.busy ? BUSY_REFUSAL : "Preview failed — is Ferrovantis running?"}</p><div class="buttons"><button data-do="close">Close</button></div>`);
  });
}

function signRotation(button) {
  var name = page.side.account;
  var serial = page.side.serial;
  var field = $("rotate-pin");
  var pin = "";
  if (field) {
    pin = field.value;
    if (pin.length < 6 || pin.length > 8) {
      setMessage("PIV PIN is 6–8 characters.", true);
      return;
    }
    field.value = "";
  }
  button.disabled = true;
  button.textContent = "👉 Touch your YubiKey…";
  function restore() {
    button.disabled = false;
    button.textContent = "Sign on YubiKey & broadcast";
  }
  post("/rotate", { account: name, pin: pin }).then(function (r) {
    if (r && r.ok) {
      setMessage("Rotation for @" + name + " broadcast · trx " + String(r.trx).slice(0, 16) + "… — Ferrovantis will confirm it on-chain.");
      if (sideStill(serial)) closeSide();
    } else {
      restore();
      setMessage("Rotation NOT sent — " + ((r && r.error) || "failed"), true);
    }
    refresh();
    setTimeout(refresh, 3000);
  }).catch(function () {
    restore();
    setMessage("Lost contact with Ferrovantis during signing — check the feed.", true);
  });
  pin = "";
}

// ---- Capability focus ----

function focusLine(key, s) {
  var c = s.counts || {};
  var signer = s.signer;
  switch (key) {
    case "rotate":
      return s.may_rotate
        ? html`<b>Emergency Rotate</b> · <span class="good">armed</span> · ${String(s.posture).replace(/_/g, " ")} — one-tap accounts get ⟲ Rotate now on a takeover; alert-only accounts never rotate.`
        : html`<b>Emergency Rotate</b> · <span class="warn">off</span> · ${String(s.posture).replace(/_/g, " ")} — needs the YubiKey read and a live watcher before it signs anything.`;
    case "quorum":
      return html`<b>Quorum</b> · single signer: the YubiKey alone signs as owner; a multi-signer quorum is not in this build.`;
    case "hardware":
      return signer
        ? html`<b>Hardware Seal</b> · <span class="good">signer ready</span> · slot ${signer.slot} · PIN ${signer.pin} / touch ${signer.touch} — slot 9a (Brass Lantern) is never used.`
        : html`<b>Hardware Seal</b> · <span class="warn">signer not available</span> — slot 9a (Brass Lantern) is never used.`;
    case "pq":
      return s.pq_hybrid
        ? html`<b>Post-Quantum</b> · hybrid self-test <span class="good">PASSED</span> (Ed25519 + ML-DSA-65 seal and verify) — a capability, not the signer.`
        : html`<b>Post-Quantum</b> · hybrid self-test <span class="bad">FAILED</span> (Ed25519 + ML-DSA-65 seal and verify) — a capability, not the signer.`;
    case "guard":
      return html`<b>Accounts Guarded</b> · ${count(c.accounts)} on ${networkLabel(s)} — ${guardFocusNote(s)}`;
    case "checks":
      return html`<b>Authority Checks</b> · ${count(c.checks)} chain reads, ${count(c.rpc_errors)} failed${s.endpoint ? html` · last endpoint ${s.endpoint}` : ""}.`;
    case "pressure":
      return html`<b>Threat Pressure</b> · ${Math.round(Number(s.pressure) || 0)}% — 100% while any account's authority differs from its baseline, rising when the chain can't be read.`;
    case "takeover":
      var ledger = s.ledger || {};
      return html`<b>Takeovers Detected</b> · ${count(c.takeovers)} total, ${count(c.live_threats)} open · ledger ${ledger.head} ${ledger.ok ? html`<span class="good">✓ intact</span>` : html`<span class="bad">✗ BROKEN</span>`}`;
  }
  return html`<b>Select a capability</b> — tap a node to see its live status.`;
}

// What the guard does with its accounts now; the promise of a reading every interval holds only
// while the guard is live.
function guardFocusNote(s) {
  var n = count((s.counts || {}).accounts);
  var accounts = Array.isArray(s.accounts) ? s.accounts : [];
  if (!page.online) return "not live: Ferrovantis is not answering.";
  if (page.busy) return "not known right now: Ferrovantis is busy; this page keeps asking.";
  if (page.stopped) return "not watched: the guard stopped; start Ferrovantis again.";
  if (s.detector_live || n === 0) return "each is read every " + s.interval + " seconds and compared with its sealed baseline.";
  if (nothingComparable(accounts)) return "not live right now: no account is compared with a baseline.";
  return "not live right now: no recent check read every account.";
}

function drawFocus() {
  if (!page.focus || !page.state) return;
  setMarkup($("focus"), focusLine(page.focus, page.state));
  document.querySelectorAll(".tile").forEach(function (t) {
    t.classList.toggle("selected", t.dataset.focus === page.focus);
  });
}

function selectFocus(key) {
  page.focus = key;
  flare("green");
  if (page.state) drawFocus();
  else setMarkup($("focus"), html`<b>${key}</b> — waiting for the guard…`);
}

document.querySelectorAll(".tile").forEach(function (tile) {
  tile.addEventListener("click", function () { selectFocus(tile.dataset.focus); });
  tile.addEventListener("keydown", function (e) {
    if (e.key === "Enter" || e.key === " ") { e.preventDefault(); selectFocus(tile.dataset.focus); }
  });
});

// ---- Orb ----

var orb = {
  canvas: $("orb"), box: $("orb-box"), ctx: null, w: 0, h: 0, ratio: 1,
  t: 0, flare: 0, flareColor: "#30d158", hover: null, nodes: [],
  still: window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : { matches: false }
};
var SPECTRUM = ["#e60000", "#ff7a00", "#ffd500", "#00b140", "#00a7b5", "#0b3fd6", "#3a1bb0"];
var NODES = [
  { key: "rotate", label: "ROTATE", color: "#ffd60a", angle: 0 },
  { key: "quorum", label: "QUORUM", color: "#30d158", angle: Math.PI / 2 },
  { key: "hardware", label: "HARDWARE", color: "#00c7be", angle: Math.PI },
  { key: "pq", label: "PQ-UP", color: "#0a84ff", angle: 3 * Math.PI / 2 }
];
var FLARES = { green: "#30d158", gold: "#ffd60a", red: "#ff453a" };

function flare(color) {
  orb.flare = 1;
  orb.flareColor = FLARES[color] || FLARES.green;
}

function measureOrb() {
  var rect = orb.box.getBoundingClientRect();
  orb.w = Math.max(80, Math.round(rect.width));
  orb.h = Math.max(80, Math.round(rect.height));
  orb.ratio = Math.min(2, window.devicePixelRatio || 1);
  orb.canvas.width = Math.round(orb.w * orb.ratio);
  orb.canvas.height = Math.round(orb.h * orb.ratio);
  orb.ctx = orb.canvas.getContext("2d");
}

function drawOrb() {
  var ctx = orb.ctx;
  if (!ctx) return;
  var w = orb.w, h = orb.h;
  var R = Math.min(w, h) / 2 - 6;
  var cx = w / 2, cy = h / 2;
  var watching = page.online && !page.busy && page.live && !page.threat;
  var alarm = page.threat;
  if (!orb.still.matches) orb.t += 0.016;
  var t = orb.t;
  ctx.setTransform(orb.ratio, 0, 0, orb.ratio, 0, 0);
  ctx.clearRect(0, 0, w, h);
  ctx.globalAlpha = watching ? 1 : alarm ? 0.9 : 0.62;

  // Dashed spectrum rings.
  var rings = [[0.98, 0.45], [0.82, -0.3], [0.66, 0.45]];
  rings.forEach(function (ring, i) {
    var r = ring[0] * R;
    var turn = t * ring[1] * (watching ? 1.8 : 1);
    var seg = (Math.PI * 2) / SPECTRUM.length;
    ctx.lineWidth = i === 0 ? 2 : 1.5;
    ctx.setLineDash(i === 1 ? [3, 7] : [10, 6]);
    SPECTRUM.forEach(function (color, k) {
      ctx.strokeStyle = color;
      ctx.beginPath();
      ctx.arc(cx, cy, r, turn + k * seg, turn + (k + 1) * seg);
      ctx.stroke();
    });
  });
  ctx.setLineDash([]);
  ctx.lineWidth = 2;
  ctx.strokeStyle = alarm ? "#ff453a" : "#2b3242";
  ctx.beginPath();
  ctx.arc(cx, cy, 0.66 * R, 0, Math.PI * 2);
  ctx.stroke();

  // Pulsing core with its keyhole.
  var pulse = watching ? 0.06 * Math.sin(t * 3.2) : alarm ? 0.05 * Math.sin(t * 5) : 0.02 * Math.sin(t * 1.4);
  var core = 0.32 * R * (1 + pulse);
  var g = ctx.createRadialGradient(cx - core * 0.3, cy - core * 0.3, core * 0.05, cx, cy, core);
  if (alarm) {
    g.addColorStop(0, "#ffffff");
    g.addColorStop(1, "#ff453a");
  } else {
    g.addColorStop(0, "#ffffff");
    g.addColorStop(0.55, watching ? "#30d158" : "#0a84ff");
    g.addColorStop(1, "#3a1bb0");
  }
  ctx.shadowColor = alarm ? "#ff453a" : watching ? "#30d158" : "#0a84ff";
  ctx.shadowBlur = 24;
  ctx.fillStyle = g;
  ctx.beginPath();
  ctx.arc(cx, cy, core, 0, Math.PI * 2);
  ctx.fill();
  ctx.shadowBlur = 0;
  ctx.fillStyle = alarm ? "#ffb3ad" : "#ffd60a";
  ctx.beginPath();
  ctx.arc(cx, cy - core * 0.16, core * 0.17, 0, Math.PI * 2);
  ctx.fill();
  ctx.beginPath();
  ctx.moveTo(cx - core * 0.07, cy - core * 0.1);
  ctx.lineTo(cx + core * 0.07, cy - core * 0.1);
  ctx.lineTo(cx + core * 0.14, cy + core * 0.36);
  ctx.lineTo(cx - core * 0.14, cy + core * 0.36);
  ctx.closePath();
  ctx.fill();

  // Flare after events and selections.
  if (orb.flare > 0) {
    ctx.globalAlpha = Math.max(0, orb.flare) * 0.55;
    var fg = ctx.createRadialGradient(cx, cy, core * 0.4, cx, cy, core * 1.25);
    fg.addColorStop(0, orb.flareColor);
    fg.addColorStop(1, "rgba(0,0,0,0)");
    ctx.fillStyle = fg;
    ctx.beginPath();
    ctx.arc(cx, cy, core * 1.25, 0, Math.PI * 2);
    ctx.fill();
    orb.flare = Math.max(0, orb.flare - 0.03);
    ctx.globalAlpha = watching ? 1 : alarm ? 0.9 : 0.62;
  }

  // Capability nodes.
  var advance = t * (watching ? 0.5 : 0.22);
  orb.nodes = NODES.map(function (n) {
    var a = n.angle + advance;
    return { key: n.key, label: n.label, color: n.color, x: cx + Math.cos(a) * 0.86 * R, y: cy + Math.sin(a) * 0.86 * R };
  });
  ctx.font = "700 10px Orbitron, Eurostile, system-ui, sans-serif";
  ctx.textAlign = "center";
  orb.nodes.forEach(function (n) {
    var selected = page.focus === n.key;
    var hover = orb.hover === n.key;
    var r = selected ? 11 : hover ? 10 : 7;
    ctx.shadowColor = n.color;
    ctx.shadowBlur = 16;
    ctx.fillStyle = n.color;
    ctx.beginPath();
    ctx.arc(n.x, n.y, r, 0, Math.PI * 2);
    ctx.fill();
    ctx.shadowBlur = 0;
    if (selected || hover) {
      ctx.strokeStyle = "#f3f6fb";
      ctx.lineWidth = 1.5;
      ctx.beginPath();
      ctx.arc(n.x, n.y, r + 4, 0, Math.PI * 2);
      ctx.stroke();
    }
    // Labels stay inside the canvas when their node passes its edge.
    var half = ctx.measureText(n.label).width / 2 + 2;
    ctx.fillStyle = "#f3f6fb";
    ctx.fillText(n.label, Math.min(w - half, Math.max(half, n.x)), Math.max(12, n.y - r - 6));
  });
  ctx.globalAlpha = 1;
}

function nodeAt(event) {
  var rect = orb.canvas.getBoundingClientRect();
  var x = event.clientX - rect.left, y = event.clientY - rect.top;
  for (var i = 0; i < orb.nodes.length; i++) {
    var n = orb.nodes[i];
    if (Math.hypot(n.x - x, n.y - y) <= 26) return n.key;
  }
  return null;
}

orb.canvas.addEventListener("mousemove", function (e) {
  orb.hover = nodeAt(e);
  orb.canvas.style.cursor = orb.hover ? "pointer" : "default";
});
orb.canvas.addEventListener("mouseleave", function () { orb.hover = null; orb.canvas.style.cursor = "default"; });
orb.canvas.addEventListener("click", function (e) {
  var key = nodeAt(e);
  if (key) selectFocus(key);
});

if (window.ResizeObserver) new ResizeObserver(measureOrb).observe(orb.box);
else window.addEventListener("resize", measureOrb);
measureOrb();
(function frame() {
  drawOrb();
  requestAnimationFrame(frame);
})();

// ---- Polling ----

function applyState(s) {
  page.state = s;
  page.online = true;
  page.busy = false;
  page.live = !!s.detector_live;
  page.threat = !!(s.counts && Number(s.counts.live_threats) > 0);
  page.stopped = s.watcher_stopped === true;
  page.lastAnswer = Date.now();
  $("feed-dot").className = page.stopped ? "dot red" : "dot";
  drawPill(s);
  drawTelemetry(s);
  drawFeed(s);
  drawChips(s);
  drawSigner(s);
  if (!page.autostartInFlight) $("autostart").checked = s.autostart === true;
  drawFocus();
  drawStale(page.stopped ? "stopped" : null);
  drawUnsaved(s);
}

// Lines wait for alerts.log, which could not be written: it does not hold them yet.
function alertLogWaits(s) {
  return Array.isArray(s.unsaved) && s.unsaved.some(function (f) { return f.file === "alerts.log"; });
}

// Guard files that could not be saved: what changed since lives only in memory until a pass
// saves them.
function drawUnsaved(s) {
  var files = Array.isArray(s.unsaved) ? s.unsaved : [];
  var el = $("unsaved");
  if (!files.length) {
    setMarkup(el, html``);
    el.hidden = true;
    return;
  }
  var list = html``;
  files.forEach(function (f, i) {
    list = html`${list}${i ? ", " : ""}<b>${f.file}</b> (${f.reason})`;
  });
  var log = alertLogWaits(s)
    ? " alerts.log does not hold its waiting lines yet: if Ferrovantis stops before it can write them, they are lost, and the next start cannot know what they said."
    : "";
  setMarkup(el, html`Guard files not saved: ${list}. What changed since lives only in memory; Ferrovantis saves again at every pass.${log}`);
  el.hidden = false;
}

// What is on screen is no longer the guard's present state: dimmed, with the time it is from,
// until a full state arrives again. `why`: "stopped", "unavailable", "offline", "busy" or null.
function drawStale(why) {
  var shown = page.state !== null;  // something from an earlier answer is on screen
  var at = shown ? clockTime(page.lastAnswer / 1000) : "";
  var text = "";
  if (why === "stopped") {
    text = "The watcher stopped — no account is read any more, so what is shown is out of date. Start Ferrovantis again.";
    $("note-guard").textContent = "not watching · " + networkLabel(page.state);
  } else if (why === "unavailable") {
    text = "The guard stopped: Ferrovantis answers, but its guard state is unavailable." +
      (shown ? " Shown is its last state, from " + at + "." : "") + " Start Ferrovantis again.";
  } else if (why === "offline" && shown) {
    text = "Ferrovantis is not answering — shown is its last answer, from " + at + "; nothing here is live.";
  } else if (why === "busy") {
    text = "Ferrovantis is running but busy: every connection to it is taken right now. Its guard still runs; this page keeps asking." +
      (shown ? " Shown is its last answer, from " + at + "." : "");
  }
  if (shown && (why === "unavailable" || why === "offline" || why === "busy")) $("note-guard").textContent = "last answer " + at;
  document.body.classList.toggle("stale", !!text && shown);
  $("stale").textContent = text;
  $("stale").hidden = !text;
}

// The console answers, but its guard state is gone: the guard stopped, the process still runs.
function drawUnavailable() {
  page.online = true;
  page.busy = false;
  page.stopped = true;
  page.live = false;
  drawPill(page.state);
  $("feed-dot").className = "dot red";
  drawFocus();
  drawStale("unavailable");
}

function drawOffline() {
  page.online = false;
  page.busy = false;
  drawPill(null);
  $("feed-dot").className = "dot red";
  drawFocus();
  drawStale("offline");
}

// The console runs and refused this request as busy: the guard is not shown as gone.
function drawBusy() {
  page.busy = true;
  drawPill(page.state);
  $("feed-dot").className = "dot gold";
  drawFocus();
  drawStale("busy");
}

function refresh() {
  return getJSON("/state").then(function (s) {
    if (!s || typeof s !== "object") throw new Error("no state");
    if (s.error) drawUnavailable();
    else applyState(s);
  }).catch(function (e) {
    if (e && e.busy) drawBusy();
    else drawOffline();
  });
}

// ---- Controls ----

function addAccount() {
  var input = $("acct-input");
  var sent = input.value;
  var name = sent.trim();
  if (!name) return;
  act("/accounts/add", name).then(function (r) {
    if (r && r.ok) {
      // A name typed while this one was on its way stays for the next add.
      if (input.value === sent) input.value = "";
      setMessage("Guarding @" + name.replace(/^@/, "").toLowerCase() + " — first chain read sets its baseline.");
    } else {
      setMessage((r && r.error) || "could not add", true);
    }
    refresh();
    setTimeout(refresh, 2500);
  }).catch(function () {});
}

$("add-btn").addEventListener("click", addAccount);
$("acct-input").addEventListener("keydown", function (e) {
  if (e.key === "Enter") addAccount();
});

$("check-btn").addEventListener("click", function () {
  act("/check", "").then(function (r) {
    if (r && r.ok !== true) {
      setMessage(r.error || "check not started", true);
      return;
    }
    setTimeout(refresh, 400);
    setTimeout(refresh, 2500);
  }).catch(function () {});
});

$("drill-btn").addEventListener("click", function () {
  var accounts = page.state && Array.isArray(page.state.accounts) ? page.state.accounts : [];
  var target = accounts.filter(function (a) { return a.has_baseline === true; })[0];
  if (!target) {
    setMessage("Add an account and wait for its first read before running a drill.", true);
    return;
  }
  act("/drill", target.name).then(function (r) {
    if (r && r.ok) {
      setMessage("Drill on @" + target.name + " — labelled DRILL in the feed; nothing on-chain or in your counts changed.");
      flare("gold");
    } else {
      setMessage((r && r.error) || "drill failed", true);
    }
    refresh();
  }).catch(function () {});
});

// The login item carries the network alone: the settings of this run that a start at login goes
// without are named, so that none is lost in silence.
function autostartOnMessage(notCarried) {
  var text = "Ferrovantis will start guarding automatically every time you log in.";
  var names = Array.isArray(notCarried) ? notCarried.map(String) : [];
  if (!names.length) return text;
  var one = names.length === 1;
  var list = one ? names[0] : names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
  return text + " It starts there with the network alone: " + list + " of this run " +
    (one ? "does" : "do") + " not go with it, so " + (one ? "its default applies" : "their defaults apply") +
    " unless your login session sets " + (one ? "it" : "them") + ".";
}

$("autostart").addEventListener("change", function (e) {
  var box = e.target;
  var before = !box.checked;
  page.autostartInFlight = true;
  post("/autostart", { on: box.checked ? "1" : "0" }).then(function (r) {
    if (r && r.ok) {
      box.checked = r.on === true;
      setMessage(r.on === true ? autostartOnMessage(r.not_carried)
                               : "Start-at-login is off — open Ferrovantis from the app menu to guard.");
    } else {
      box.checked = before;
      setMessage((r && r.error) || "couldn't change start-at-login", true);
    }
  }).catch(function () { box.checked = before; }).then(function () {
    page.autostartInFlight = false;
    refresh();
  });
});

drawPill(null);
refresh();
setInterval(refresh, 2000);
