// The API-key section: folder scan for exposed keys, expiry reminders and the key vault. No key
// is ever shown in full; a copied key stays on the clipboard for 30 seconds at most.
"use strict";

(function () {
  function scanSay(text, bad) { say("ak-msg", text, bad); }
  function vaultSay(text, bad) { say("vault-msg", text, bad); }

  function fillProviders(select, providers) {
    if (select.options.length || !Array.isArray(providers)) return;
    providers.forEach(function (name) {
      var o = document.createElement("option");
      o.value = String(name);
      o.textContent = String(name);
      select.appendChild(o);
    });
  }

  // Fields that browsers must not fill: writable only while they have the focus or hold text.
  function guardField(field) {
    field.addEventListener("focus", function () { field.readOnly = false; });
    field.addEventListener("blur", function () { if (!field.value) field.readOnly = true; });
  }

  // ---- Expiry reminders ----

  function expiryWords(days) {
    if (days < 0) return "expired " + (-days) + "d ago";
    if (days === 0) return "expires today";
    return days + "d left";
  }

  function loadReminders() {
    return getJSON("/apikeys/list").then(function (r) {
      if (!r || !Array.isArray(r.items)) return;
      fillProviders($("exp-provider"), r.providers);
      // A list file that could not be read whole never passes for a short or empty list.
      var damaged = typeof r.damaged === "string" && r.damaged
        ? html`<span class="damaged bad">⚠ The expiry list could not be read — ${r.damaged}. Only what could be read is shown; the file is kept aside when you next track or stop tracking a key.</span>`
        : html``;
      if (!r.items.length) {
        setMarkup($("exp-chips"), html`${damaged}<span class="hint">No API keys tracked yet — add a name and its expiry date (never the key itself).</span>`);
        return;
      }
      setMarkup($("exp-chips"), html`${damaged}${r.items.map(function (it) {
        var status = it.status === "expired" || it.status === "soon" ? it.status : "ok";
        return html`<span class="chip ${status}" data-label="${it.label}"><span class="dot"></span><span class="text">${it.label} · ${it.provider} · <b>${expiryWords(Number(it.days_left))}</b></span><button class="small" data-do="untrack" title="Stop tracking">✕</button></span>`;
      })}`);
    }).catch(function () {});
  }

  // Said after a change that kept a damaged list aside; empty otherwise.
  function keptAside(r) {
    return typeof r.kept_aside === "string" && r.kept_aside
      ? " The list that could not be read was kept aside as " + r.kept_aside + " in the data folder."
      : "";
  }

  $("exp-add").addEventListener("click", function () {
    var label = $("exp-label");
    post("/apikeys/add", { label: label.value, provider: $("exp-provider").value, expires: $("exp-date").value }).then(function (r) {
      if (r && r.ok) {
        label.value = "";
        scanSay("Tracking it — Ferrovantis will warn you 14 days before it expires." + keptAside(r), !!keptAside(r));
        loadReminders();
      } else {
        scanSay((r && r.error) || "could not add", true);
      }
    }).catch(function () { scanSay("could not add", true); });
  });

  $("exp-chips").addEventListener("click", function (e) {
    var button = e.target.closest("button[data-do=untrack]");
    if (!button) return;
    var label = button.closest(".chip").dataset.label;
    if (!confirm("Stop tracking \"" + label + "\"?")) return;
    post("/apikeys/remove", { label: label }).then(function (r) {
      if (r && r.ok) scanSay("Stopped tracking." + keptAside(r), !!keptAside(r));
      else scanSay((r && r.error) || "failed", true);
    }, function () { scanSay("failed", true); }).then(loadReminders);
  });

  // ---- Folder scan ----

  function scan() {
    var button = $("scan-btn");
    // Enter in the folder field while a scan runs starts nothing more.
    if (button.disabled) return;
    button.disabled = true;
    scanSay("Scanning… (large folders can take a minute)");
    setMarkup($("scan-hits"), html``);
    post("/apikeys/scan", { dir: $("scan-dir").value }).then(function (r) {
      button.disabled = false;
      if (!r || r.ok === false) {
        scanSay((r && r.error) || "scan failed", true);
        return;
      }
      var hits = Array.isArray(r.hits) ? r.hits : [];
      var n = hits.length;
      // Folders and files that could not be read were not searched: never call them clean.
      var unread = r.skipped > 0 ? " " + r.skipped + " folder" + (r.skipped > 1 ? "s or files" : " or file") + " could not be read." : "";
      if (n) {
        scanSay("⚠ " + n + " exposed key" + (n > 1 ? "s" : "") + " found in " + r.files_scanned + " files" +
          (r.truncated ? " (scan hit its limit — scan a smaller folder too)" : "") +
          ". Move them to a secrets manager or a git-ignored .env, and rotate any that were ever shared or pushed." + unread, true);
      } else if (unread) {
        scanSay("No exposed API keys found in the " + r.files_scanned + " files read" + (r.truncated ? " (scan hit its limit)" : "") + "." + unread);
      } else {
        scanSay("✓ No exposed API keys found in " + r.files_scanned + " files" + (r.truncated ? " (scan hit its limit)" : "") + ".");
      }
      setMarkup($("scan-hits"), html`${hits.map(function (h) {
        return html`<li><b class="bad">${h.provider}</b> · <code>${h.redacted}</code><br>${h.path} · line ${h.line}</li>`;
      })}`);
    }).catch(function () {
      button.disabled = false;
      scanSay("scan failed", true);
    });
  }

  $("scan-btn").addEventListener("click", scan);
  $("scan-dir").addEventListener("keydown", function (e) { if (e.key === "Enter") scan(); });

  // ---- Key vault ----

  var vault = { yk: false, clearTimer: null, pending: false, was: false, exists: false, unlocked: false };
  var pin = $("vault-pin");
  var secret = $("vault-secret");
  guardField(pin);
  guardField(secret);

  function showPinRow() {
    $("vault-pin-row").hidden = !((!vault.exists && $("vault-yk").checked) || (vault.exists && !vault.unlocked && vault.yk));
  }

  function applyVault(r) {
    if (!r || r.ok !== true) {
      vaultSay((r && r.error) || "vault unavailable", true);
      if (r && typeof r.error === "string" && r.error.indexOf(" changed on disk since it was unlocked") > 0) {
        // The vault locked itself rather than write over that file: show it locked, keeping this
        // message instead of the idle one.
        vault.was = false;
        setTimeout(loadVault, 0);
      }
      return;
    }
    fillProviders($("vault-provider"), r.providers);
    var exists = r.exists === true, unlocked = r.unlocked === true;
    if (vault.was && exists && !unlocked) {
      vaultSay("Locked automatically after 5 minutes idle — unlock to see your keys.");
    }
    vault.was = unlocked;
    vault.yk = r.yubikey === true;
    var entries = Array.isArray(r.entries) ? r.entries : [];
    var status = !exists ? "no vault yet"
      : unlocked ? "unlocked · " + entries.length + (entries.length === 1 ? " key" : " keys") : "locked";
    if (exists && vault.yk) status += " · YubiKey required";
    $("vault-status").textContent = status;
    $("vault-status").className = "vault-status" + (unlocked ? " good" : "");
    if (unlocked && $("vault-area").hidden) clearSecret();
    vault.exists = exists;
    vault.unlocked = unlocked;
    $("vault-create").hidden = exists;
    $("vault-open").hidden = !(exists && !unlocked);
    $("vault-area").hidden = !unlocked;
    showPinRow();
    if (!entries.length) {
      setMarkup($("vault-keys"), html`<li class="hint">No keys stored yet.</li>`);
    } else {
      setMarkup($("vault-keys"), html`${entries.map(function (k) {
        return html`<li data-label="${k.label}"><span class="what"><b>${k.label}</b> · ${k.provider} · <code>${k.redacted}</code></span><button class="small" data-do="copy">Copy</button><button class="small" data-do="delete-key" title="Delete this key">✕</button></li>`;
      })}`);
    }
  }

  function loadVault() {
    if (vault.pending) return;
    post("/apivault/status", {}).then(function (r) {
      // Only a look: a busy console is shown by the pill, and the next look follows.
      if (r && r.busy) return;
      if (!vault.pending) applyVault(r);
    }).catch(function () {});
  }

  function pinNote() {
    return pin.value ? "sending your PIN" : "no PIN typed";
  }

  function setPending(on) {
    vault.pending = on;
    ["vault-create-btn", "vault-unlock", "vault-store"].forEach(function (id) { $(id).disabled = on; });
  }

  function refusal(r, fallback) {
    return ((r && r.error) || fallback) + (r && r.diag ? " — " + r.diag : "");
  }

  function clearPin() {
    pin.value = "";
    pin.readOnly = true;
  }

  function clearSecret() {
    secret.value = "";
    secret.readOnly = true;
  }

  // The vault's refusals of a wallet private key and of a seed phrase.
  var WALLET_REFUSALS = ["that looks like a wallet private key", "the key must be one line with no spaces (seed phrases"];

  $("vault-yk").addEventListener("change", function () {
    clearPin();
    showPinRow();
  });

  $("vault-create-btn").addEventListener("click", function () {
    var a = $("vault-new"), b = $("vault-new2");
    if (a.value !== b.value) {
      vaultSay("the two passphrases don't match", true);
      return;
    }
    var yk = $("vault-yk").checked;
    vaultSay(yk ? "Creating… " + pinNote() + " — touch your YubiKey when it blinks" : "Creating…");
    var fields = { pass: a.value, yk: yk ? "1" : "0", pin: yk ? pin.value : "" };
    setPending(true);
    post("/apivault/create", fields).then(function (r) {
      if (r && r.ok === true) {
        vaultSay("Vault created and unlocked. Write your passphrase down somewhere safe — it can't be recovered.");
        applyVault(r);
      } else {
        vaultSay(refusal(r, "create failed"), true);
      }
    }, function () { vaultSay("create failed", true); }).then(function () {
      setPending(false);
    });
    fields = null;
    a.value = "";
    b.value = "";
    clearPin();
  });

  function unlock() {
    // A second Enter would post the already-cleared field: an empty passphrase counts as a failed unlock.
    if (vault.pending) return;
    var pass = $("vault-pass");
    var needYk = vault.yk;
    vaultSay(needYk ? "Unlocking… " + pinNote() + " — touch your YubiKey when it blinks" : "Unlocking…");
    var fields = { pass: pass.value, pin: needYk ? pin.value : "" };
    setPending(true);
    post("/apivault/unlock", fields).then(function (r) {
      if (r && r.ok === true) {
        vaultSay("Unlocked — locks itself after 5 minutes idle.");
        applyVault(r);
      } else {
        vaultSay(refusal(r, "unlock failed"), true);
      }
    }, function () { vaultSay("unlock failed", true); }).then(function () {
      setPending(false);
    });
    fields = null;
    pass.value = "";
    clearPin();
  }
  $("vault-unlock").addEventListener("click", unlock);
  $("vault-pass").addEventListener("keydown", function (e) { if (e.key === "Enter") unlock(); });

  $("vault-store").addEventListener("click", function () {
    var label = $("vault-label");
    var fields = { label: label.value, provider: $("vault-provider").value, secret: secret.value };
    setPending(true);
    post("/apivault/add", fields).then(function (r) {
      if (r && r.ok === true) {
        label.value = "";
        clearSecret();
        vaultSay("Stored, encrypted.");
      } else if (r && typeof r.error === "string" && WALLET_REFUSALS.some(function (w) { return r.error.indexOf(w) === 0; })) {
        // A wallet secret never stays on the page, not even in the field it was pasted into.
        clearSecret();
      }
      applyVault(r);
    }, function () { vaultSay("could not store", true); }).then(function () {
      setPending(false);
    });
    fields = null;
  });

  $("vault-lock").addEventListener("click", function () {
    vault.was = false;
    post("/apivault/lock", {}).then(function (r) {
      if (r && r.ok === true) vaultSay("Locked.");
      applyVault(r);
    }).catch(function () {});
  });

  function deleteVault() {
    var word = prompt("This deletes the vault and every key in it, permanently. Type DELETE to confirm.");
    if (word === null) return;
    if (word !== "DELETE") {
      vaultSay("Nothing was deleted — type DELETE, in capital letters, to delete the vault.", true);
      return;
    }
    post("/apivault/delete", { confirm: word }).then(function (r) {
      if (r && r.ok === true) vaultSay("Vault deleted.");
      applyVault(r);
    }).catch(function () {});
  }
  $("vault-forgot").addEventListener("click", deleteVault);
  $("vault-delete").addEventListener("click", deleteVault);

  // ---- Clipboard: a copied key is cleared again after 30 seconds ----

  function clearClipboard() {
    vault.clearTimer = null;
    navigator.clipboard.writeText("").then(function () {
      vaultSay("Clipboard cleared.");
    }, function () {
      // Without the focus the browser refuses; clear as soon as the operator is back.
      window.addEventListener("focus", function () {
        navigator.clipboard.writeText("").then(function () { vaultSay("Clipboard cleared."); }, function () {});
      }, { once: true });
    });
  }

  function copyKey(label) {
    post("/apivault/copy", { label: label }).then(function (r) {
      if (!r || r.ok !== true) {
        vaultSay((r && r.error) || "copy failed", true);
        loadVault();
        return;
      }
      var text = r.secret;
      r.secret = null;
      r = null;
      if (!navigator.clipboard || !navigator.clipboard.writeText) {
        text = null;
        vaultSay("Your browser blocked clipboard access", true);
        return;
      }
      var writing = navigator.clipboard.writeText(text);
      text = null;
      writing.then(function () {
        vaultSay("Copied — your clipboard clears in 30 seconds (or when you come back to this tab).");
        if (vault.clearTimer) clearTimeout(vault.clearTimer);
        vault.clearTimer = setTimeout(clearClipboard, 30000);
      }, function () {
        vaultSay("Your browser blocked clipboard access", true);
      });
    }).catch(function () { vaultSay("copy failed", true); });
  }

  function removeKey(label) {
    if (!confirm("Delete the key \"" + label + "\" from the vault? This cannot be undone.")) return;
    post("/apivault/remove", { label: label }).then(function (r) {
      if (r && r.ok === true) vaultSay("Deleted.");
      applyVault(r);
    }).catch(function () {});
  }

  $("vault-keys").addEventListener("click", function (e) {
    var button = e.target.closest("button[data-do]");
    if (!button) return;
    var label = button.closest("li").dataset.label;
    if (button.dataset.do === "copy") copyKey(label);
    else if (button.dataset.do === "delete-key") removeKey(label);
  });

  loadReminders();
  loadVault();
  setInterval(loadReminders, 60000);
  setInterval(loadVault, 60000);
})();
