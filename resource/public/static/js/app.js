// Placeholder page: shows the software information and the live websocket
// frames of the console.
(function () {
  var token = window.localStorage.getItem("token") || "";
  var headers = token ? { Authorization: "Bearer " + token } : {};
  fetch("api/v1/system", { headers: headers })
    .then(function (r) { return r.json(); })
    .then(function (env) {
      document.getElementById("system").textContent =
        env.code === 0 ? JSON.stringify(env.data, null, 2) : env.code + " " + env.message;
    })
    .catch(function (e) { document.getElementById("system").textContent = String(e); });

  var state = document.getElementById("ws-state");
  var list = document.getElementById("frames");
  function connect() {
    var url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/v1/ws";
    var ws = token ? new WebSocket(url, token) : new WebSocket(url);
    ws.onopen = function () { state.textContent = "connected"; };
    ws.onclose = function () { state.textContent = "disconnected, retrying"; setTimeout(connect, 3000); };
    ws.onmessage = function (ev) {
      var li = document.createElement("li");
      li.textContent = new Date().toLocaleTimeString() + "  " + ev.data;
      list.insertBefore(li, list.firstChild);
      while (list.children.length > 50) list.removeChild(list.lastChild);
    };
  }
  connect();
})();
