// Stand-in page shown when the build has no web UI: name and version from the backend.
const ipc = window.__MIREL_IPC__;
if (ipc) {
  ipc.invoke('plugin:app|name', {}).then((n) => { document.getElementById('name').textContent = n; }, () => {});
  ipc.invoke('plugin:app|version', {}).then((v) => { document.getElementById('version').textContent = 'v' + v; }, () => {});
}
