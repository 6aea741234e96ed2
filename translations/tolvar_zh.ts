<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>AuthenticateDialog</name>
    <message>
        <source>Dialog</source>
        <translation>身份验证</translation>
    </message>
    <message>
        <source>Please provide the user name and password for the download location.</source>
        <translation>请输入下载位置的用户名和密码。</translation>
    </message>
    <message>
        <source>&amp;User name:</source>
        <translation>用户名(&amp;U):</translation>
    </message>
    <message>
        <source>&amp;Password:</source>
        <translation>密码(&amp;P):</translation>
    </message>
</context>
<context>
    <name>Downloader</name>
    <message>
        <source>Updater</source>
        <translation>更新</translation>
    </message>
    <message>
        <source>Open</source>
        <translation>打开</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>停止</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 字节</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>of</source>
        <translation>/</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message>
        <source>Download complete!</source>
        <translation>下载完成！</translation>
    </message>
    <message>
        <source>The installer opens separately</source>
        <translation>安装程序将单独打开</translation>
    </message>
    <message>
        <source>In order to install the update, you may need to quit the application. This is a mandatory update, exiting now will close the application.</source>
        <translation>安装更新可能需要先退出本程序。这是必需的更新，现在退出将关闭本程序。</translation>
    </message>
    <message>
        <source>In order to install the update, you may need to quit the application.</source>
        <translation>安装更新可能需要先退出本程序。</translation>
    </message>
    <message>
        <source>Click &quot;OK&quot; to begin installing the update</source>
        <translation>点击“确定”开始安装更新</translation>
    </message>
    <message>
        <source>Click the &quot;Open&quot; button to apply the update</source>
        <translation>点击“打开”按钮应用更新</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>Cannot find downloaded update!</source>
        <translation>找不到已下载的更新！</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>MainWindow</source>
        <translation>拓瓦(tolvar)</translation>
    </message>
</context>
<context>
    <name>Updater</name>
    <message>
        <source>Would you like to download the update now?&lt;br /&gt;This is a mandatory update, exiting now will close the application.</source>
        <translation>现在下载更新吗？&lt;br /&gt;这是必需的更新，现在退出将关闭本程序。</translation>
    </message>
    <message>
        <source>No updates are available for the moment</source>
        <translation>目前没有可用的更新</translation>
    </message>
    <message>
        <source>Congratulations! You are running the latest version of %1</source>
        <translation>恭喜！您的%1已是最新版本</translation>
    </message>
</context>
</TS>
