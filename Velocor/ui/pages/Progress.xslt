<?xml version="1.0" encoding="utf-8"?>
<!-- The progress page, shown while the scan runs. It calls nothing of the host. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:exsl="http://exslt.org/common" exclude-result-prefixes="exsl">

  <xsl:include href="Components.xslt"/>
  <xsl:output method="html" version="4.01" encoding="UTF-8" indent="no"
      doctype-public="-//W3C//DTD HTML 4.01//EN" doctype-system="http://www.w3.org/TR/html4/strict.dtd"/>
  <xsl:strip-space elements="*"/>

  <xsl:template match="/">
    <html>
      <head>
        <title>Progress</title>
        <xsl:call-template name="backgroundStyle"/>
        <xsl:call-template name="pageVariables"/>
        <xsl:call-template name="pageLinks"/>
      </head>
      <body class="bckMainWindow" onload="initDoc();">
        <div id="backgroundLayer"></div>
        <div id="subPageProgress">
          <div class="progressHeader">
            <xsl:call-template name="resourceString"><xsl:with-param name="id" select="'rsProgressTitleCaption'"/></xsl:call-template>
          </div>
          <div class="progressTitleText">
            <xsl:call-template name="resourceString"><xsl:with-param name="id" select="'rsProgressTitleText'"/></xsl:call-template>
          </div>
          <div class="progressIconContainer">
            <xsl:choose>
              <xsl:when test="$oldEngine">
                <div class="progressIcon" style="{concat('background-image:url(', $IMGPath,
                    'ico_alpha_Chart_128x128.png);background-size:100% 100%')}"></div>
              </xsl:when>
              <xsl:otherwise>
                <img class="progressIcon" src="{concat($IMGPath, 'ico_alpha_Chart_128x128.png')}" alt=""/>
              </xsl:otherwise>
            </xsl:choose>
          </div>
        </div>
      </body>
    </html>
  </xsl:template>

</xsl:stylesheet>
